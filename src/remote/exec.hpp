#pragma once

// One shell command on a tab's SSH connection, on a session channel of its own beside the
// tab's shell, with a deadline over the whole run and a cap on its output.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // "Command timed out", with the standard error text when there is one.
    void timed_out();
    void fail(std::string text);

    bool finished() const { return done_.has_value(); }
    // Once finished.
    Result<ExecOutcome> take() { return std::move(*done_); }

  private:
    std::size_t cap_;
    ExecOutcome got_;
    std::optional<Result<ExecOutcome>> done_;
};

// The standard reading of an outcome: a non-zero exit status fails with "Command exited with
// status {}" and the trimmed standard error (or, when that is empty, the trimmed standard
// output, cut at 1,000 bytes); otherwise the standard output, which must be UTF-8.
Result<std::string> command_output(const ExecOutcome& outcome);

struct ExecRequest {
    explicit ExecRequest(std::string command_text,
                         std::optional<std::string> input_text = std::nullopt)
        : command(std::move(command_text)), input(std::move(input_text)) {}

    std::string command;
    std::optional<std::string> input;  // written to the command's standard input, then EOF
    std::chrono::milliseconds limit = EXEC_TIMEOUT;
    std::string timeout_text;  // replaces the runner's own time-out text when not empty
};

// Runs `request` on the handle's connection; the caller holds `handle.mu`. Channel open,
// exec, input and collection all count against `request.limit`; the channel is closed on
// every path.
Result<ExecOutcome> run_remote(SshClient& handle, const ExecRequest& request);

Result<std::string> exec_remote_command(SshClient& handle, std::string command);
Result<std::string> exec_remote_command_with_stdin(SshClient& handle, std::string command,
                                                   std::string input);

// The tool commands' road to a host: the tab's handle ("No SSH connection for tab {}"), its
// lock in turn (the wait is not limited), the run, and the lock released before the caller
// reads the outcome.
Result<ExecOutcome> run_tool(SshManager& ssh, const std::string& tab_id,
                             const ExecRequest& request);

}  // namespace kd::remote
