#pragma once

// One shell command on a tab's SSH connection, on a session channel of its own beside the
// tab's shell, with a deadline over the whole run and a cap on its output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace kd {
class SshClient;
class SshManager;
}  // namespace kd

namespace kd::remote {

inline constexpr std::chrono::seconds EXEC_TIMEOUT{30};
inline constexpr std::size_t MAX_EXEC_OUTPUT = 10 * 1024 * 1024;

// What a finished command left: its two output streams and its exit status, if one came.
struct ExecOutcome {
    std::string out;
    std::string err;
    std::optional<std::uint32_t> exit_status;
};

// The collection of one run, fed with the channel's messages in arrival order. It ends at
// the channel's close (or the end of the connection), not at end-of-file, so an exit status
// sent after end-of-file still counts.
class OutputCollector {
  public:
    explicit OutputCollector(std::size_t cap = MAX_EXEC_OUTPUT) : cap_(cap) {}

    // Data (`extended` false) or extended data of any type code.
    void data(std::string_view bytes, bool extended);
    // A later status replaces an earlier one.
    void exit_status(std::uint32_t status);
    // The channel was closed, or the connection's message stream ended.
    void closed();
    // "Command timed out", with the standard error text when there is one (only what follows
    // `err_from` when that is not empty).
    void timed_out(std::string_view err_from = {});
    void fail(std::string text);

    bool finished() const { return done_.has_value(); }
    // Whether standard output so far holds `text` (before the run is finished).
    bool out_holds(std::string_view text) const { return got_.out.find(text) != std::string::npos; }
    // Once finished.
    Result<ExecOutcome> take() { return std::move(*done_); }

  private:
    std::size_t cap_;
    ExecOutcome got_;
    std::optional<Result<ExecOutcome>> done_;
};

struct ExecRequest {
    explicit ExecRequest(std::string command_text,
                         std::optional<std::string> input_text = std::nullopt)
        : command(std::move(command_text)), input(std::move(input_text)) {}

    std::string command;
    // Written to the command's standard input, then end-of-input. Without it, end-of-input goes
    // right after the exec request: a startup file that reads standard input gets it and goes on.
    std::optional<std::string> input;
    // With `input`: sent at once after the exec request, for a startup file that reads a line
    // or a few before the command starts.
    std::string input_lead;
    // With `input`: the input is held back until standard output holds this text (the command
    // has started, so what the login shell reads before it can no longer take the input).
    std::string input_after;
    std::chrono::milliseconds limit = EXEC_TIMEOUT;
    std::string timeout_text;  // replaces the runner's own time-out text when not empty
    std::string err_from;      // a time-out's text holds standard error only after this
};

// Runs `request.command` as it is on the handle's connection; the caller holds `handle.mu`.
// Channel open, exec, input and collection all count against `request.limit`; the channel is
// closed on every path.
Result<ExecOutcome> run_remote(SshClient& handle, const ExecRequest& request);

// Every tool's command follows one rule. Its script runs under `sh`, whatever the account's
// login shell, and prints a begin marker on both streams before it starts and an end marker
// (on standard output with the script's status) when it ends; the markers hold a random word
// of the run that the command line itself never holds whole. The data is what stands between
// the markers; what the login shell prints before or after them (a greeting, a notice on
// standard error) is neither data nor outcome. The outcome is the script's exit status, and
// these statuses name outcomes the program tells apart (the others are the tools' own). A
// script finds each as a shell variable (`$kd_changed`...).
enum class ToolStatus : std::uint32_t {
    Changed = 80,       // what the command guards changed since it was loaded
    NotAllowed = 81,    // the server does not let this account do it
    ToolMissing = 82,   // a program the command needs is not on the server; the data names it
    CannotCheck = 83,   // no program on the server can make the check the command needs
    Gone = 84,          // what the command acts on is not there (any more)
    InputLost = 85,     // the input's marker line never came: something else read the input
    InputChanged = 86,  // what the script received is not what was sent
    NotStaged = 87,     // the input could not be put in a private temporary file on the server
};

struct ToolRun {
    std::string data;   // standard output between the markers, as bytes
    std::string error;  // standard error between the markers, as bytes
    std::uint32_t status = 0;

    bool is(ToolStatus s) const { return status == static_cast<std::uint32_t>(s); }
};

// A parameter of a script text: a value, put in as one shell word in single quotes; with
// `code`, sh text put in as it is.
struct ScriptParam {
    std::string_view name;
    std::string value;
    bool code = false;
};
// A remote script written as one whole text. Its lines are joined by single spaces, so each line
// ends where the command may go on (after ";", "then", "do", "else", "{", "|", "&&", "||");
// blank lines and lines that start with "#" (comments) are dropped; each {{name}} is replaced by
// its parameter. A name without a parameter, or a parameter never used, is a bug
// (std::logic_error).
std::string script_text(std::string_view text, std::initializer_list<ScriptParam> params = {});
// `value` as one sh word in single quotes.
std::string shell_quote(std::string_view value);

// The command line that runs `script` (sh syntax: no newline, no "!", no backslash before a
// single quote or another backslash, not ending in ";") by the rule above with the run's
// `word`. Besides the statuses the script finds `kd_needs PROGRAM` (ends with ToolMissing when
// the server lacks it) and `kd_run PROGRAM ARGS` (its status; ToolMissing when the shell could
// not run it, 127). It runs with messages, numbers and times in the C locale (as the readers
// read them) and the account's own character type (so that data prints as it is). A script
// that `takes_input` reads its standard input from the line after `input_marker_line(word)`;
// without that line it does not run and the run ends with InputLost; what it leaves unread is
// read to its end, so that a writer never meets a closed channel.
std::string tool_command_line(std::string_view script, std::string_view word, bool takes_input);
std::string input_marker_line(std::string_view word);
// Reads a run of that command line. No begin marker: "The server did not run the command",
// with what the server said instead; no end marker after it: "The command ended before the end
// of its output".
Result<ToolRun> read_tool_run(const ExecOutcome& outcome, std::string_view word);
// The usual reading of a finished script: status 0 gives the data, which must be UTF-8
// ("Invalid UTF-8 in command output: {}"); ToolMissing "The server has no {} command"; any other
// status "Command exited with status {}", with the script's standard error (or, when that is
// empty, its data, cut at 1,000 bytes).
Result<std::string> tool_output(const ToolRun& run);

// The tool commands' road to a host: the tab's handle ("No SSH connection for tab {}"), its
// lock in turn (the wait is not limited), the run of `request.command` as a tool's script (its
// input, if any, sent once the script has started), and the lock released before the caller
// reads the outcome.
Result<ToolRun> run_tool(SshManager& ssh, const std::string& tab_id, const ExecRequest& request);

}  // namespace kd::remote
