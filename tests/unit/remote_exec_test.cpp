// The remote command runner's collection, fed scripted channel messages, and how a tool's
// run is read behind its markers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "remote/exec.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run_here.hpp"

namespace {

using kd::remote::ExecOutcome;
using kd::remote::OutputCollector;

// One message of the channel, or the deadline.
struct Msg {
    enum Kind { Out, Err, Status, Eof, Close, Timeout } kind;
    std::string bytes = {};
    std::uint32_t status = 0;
};

Msg out(std::string b) { return {Msg::Out, std::move(b)}; }
Msg err(std::string b) { return {Msg::Err, std::move(b)}; }
Msg status(std::uint32_t s) { return {Msg::Status, {}, s}; }
const Msg kEof{Msg::Eof}, kClose{Msg::Close}, kTimeout{Msg::Timeout};

// What the collection left: "out|err|status", "ERR: " and the error, or "<unfinished>".
std::string run(const std::vector<Msg>& script, std::size_t cap = kd::remote::MAX_EXEC_OUTPUT,
                std::string_view err_from = {}) {
    OutputCollector c(cap);
    for (const auto& m : script) {
        switch (m.kind) {
            case Msg::Out:
                c.data(m.bytes, false);
                break;
            case Msg::Err:
                c.data(m.bytes, true);
                break;
            case Msg::Status:
                c.exit_status(m.status);
                break;
            case Msg::Eof:
                break;  // the run goes on to the close
            case Msg::Close:
                c.closed();
                break;
            case Msg::Timeout:
                c.timed_out(err_from);
                break;
        }
    }
    if (!c.finished()) return "<unfinished>";
    auto r = c.take();
    if (!r) return "ERR: " + r.error();
    return r->out + "|" + r->err + "|" + (r->exit_status ? std::to_string(*r->exit_status) : "-");
}

TEST(RemoteExec, CollectionOutcomes) {
    struct Case {
        const char* name;
        std::vector<Msg> script;
        std::string result;
    };
    const Case cases[] = {
        {"plain", {out("a\n"), out("b\n"), kEof, status(0), kClose}, "a\nb\n||0"},
        {"status after end-of-file still counts",
         {out("data"), kEof, status(2), kClose},
         "data||2"},
        {"a later status replaces an earlier one", {status(3), status(0), kClose}, "||0"},
        {"both streams", {out("x"), err("warning"), kClose}, "x|warning|-"},
        {"nothing before the close", {kClose}, "||-"},
        {"time-out", {out("half"), kEof, kTimeout}, "ERR: Command timed out"},
        {"time-out with only white space on stderr",
         {err(" \n\t"), kTimeout},
         "ERR: Command timed out"},
        {"time-out with stderr",
         {err("still busy\n"), kTimeout},
         "ERR: Command timed out: still busy"},
        {"invalid UTF-8 in a time-out's stderr shows as U+FFFD",
         {err("bad \xff byte"), kTimeout},
         "ERR: Command timed out: bad \xEF\xBF\xBD byte"},
        {"messages after the end change nothing", {out("a"), kClose, out("b"), status(9)}, "a||-"},
        {"an open channel is unfinished", {out("a"), kEof, status(0)}, "<unfinished>"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.script), c.result) << c.name;
    // A time-out says only what the command wrote after its marker, not the login shell.
    EXPECT_EQ(run({err("motd\n"), err("MARK"), err(" busy\n"), kTimeout},
                  kd::remote::MAX_EXEC_OUTPUT, "MARK"),
              "ERR: Command timed out: busy");
    EXPECT_EQ(run({err("motd\n"), kTimeout}, kd::remote::MAX_EXEC_OUTPUT, "MARK"),
              "ERR: Command timed out");
}

TEST(RemoteExec, OutputCapCountsBothStreams) {
    const std::size_t cap = kd::remote::MAX_EXEC_OUTPUT;
    ASSERT_EQ(cap, 10485760u);
    const std::string half(cap / 2, 'x');
    EXPECT_EQ(run({out(half), err(half), kClose}).size(), 2 * half.size() + 3);
    EXPECT_EQ(run({out(half), err(half), err("!"), kClose}),
              "ERR: Command output exceeded 10 MB limit");
    EXPECT_EQ(run({out(std::string(cap + 1, 'x'))}), "ERR: Command output exceeded 10 MB limit");
}

// A tool's run as a server sends it: the login shell's words around the script's, the markers
// of the run's word, and the script's status after the end marker.
ExecOutcome framed(const std::string& data, const std::string& error, std::uint32_t status,
                   std::optional<std::uint32_t> channel_status = std::nullopt) {
    const std::string begin = "<kd:w0rd:begin>\n", end = "<kd:w0rd:end";
    return {"Welcome to build-host\n" + begin + data + end + ":" + std::to_string(status) + ">" +
                "bye\n",
            "you have new mail\n" + begin + error + end + "logout\n",
            channel_status ? channel_status : status};
}

TEST(RemoteExec, ToolRunsAreReadBetweenTheirMarkers) {
    using kd::remote::ToolStatus;
    const auto missing = static_cast<std::uint32_t>(ToolStatus::ToolMissing);
    struct Case {
        const char* name;
        ExecOutcome outcome;
        std::string result;  // the data, or "ERR: " and the error
    };
    const Case cases[] = {
        {"greetings around the data", framed("a\nb\n", "", 0), "a\nb\n"},
        {"no final line feed", framed("0 1 * * * x", "", 0), "0 1 * * * x"},
        {"nothing", framed("", "", 0), ""},
        {"another run's marker is data", framed("<kd:other:end:0>\n", "", 0), "<kd:other:end:0>\n"},
        {"the script's stderr, not the shell's", framed("", "  bad minute\n", 1),
         "ERR: Command exited with status 1: bad minute"},
        {"a tool that says why on stdout", framed("sh: 1: x: not found\n", "", 127),
         "ERR: Command exited with status 127: sh: 1: x: not found"},
        {"nothing said", framed("", "", 3), "ERR: Command exited with status 3"},
        {"the script's status, not the channel's", framed("x", "", 0, 1), "x"},
        {"a missing tool", framed("crontab", "", missing),
         "ERR: The server has no crontab command"},
        {"a long output is cut",
         framed(" " + std::string(999, 'x') + "\xC3\xA9" + std::string(5000, 'y'), "", 2),
         "ERR: Command exited with status 2: " + std::string(999, 'x') + "\xE2\x80\xA6"},
        {"invalid UTF-8", framed("ok\xff", "", 0),
         "ERR: Invalid UTF-8 in command output: invalid utf-8 sequence of 1 bytes from index 2"},
        {"the status goes before the UTF-8 check", framed("\xff", "", 1),
         "ERR: Command exited with status 1: \xEF\xBF\xBD"},
        {"a shell-less account",
         {"This service allows sftp connections only.\n", "", 1},
         "ERR: The server did not run the command: This service allows sftp connections only."},
        {"a refused exec", {"", "", std::nullopt}, "ERR: The server did not run the command"},
        {"the shell's greeting alone is no data",
         {"Welcome to build-host\n", "", 0},
         "ERR: The server did not run the command: Welcome to build-host"},
        {"cut off before the end",
         {"<kd:w0rd:begin>\npartial", "", std::nullopt},
         "ERR: The command ended before the end of its output"},
        {"an end marker without its status",
         {"<kd:w0rd:begin>\nx<kd:w0rd:end", "", 0},
         "ERR: The command ended before the end of its output"},
    };
    for (const auto& c : cases) {
        auto r = kd::remote::read_tool_run(c.outcome, "w0rd").and_then(kd::remote::tool_output);
        EXPECT_EQ(r ? *r : "ERR: " + r.error(), c.result) << c.name;
    }
}

// The command line as each login shell CI installs runs it, with a startup file that prints on
// both streams (read for a command by bash as sshd starts it, zsh, tcsh and fish; dash and
// BusyBox's sh read none for a command) and an account whose locale is French: quotes, dollars,
// printf escapes and a status come through; the script runs in the C locale but for the
// account's character type, so the process list's view of the command line (which holds the
// marker in pieces, and a non-ASCII word) is data like any other, byte for byte; what comes
// before the input's marker line is skipped, and the input is read to its end.
TEST(RemoteExec, ToolCommandLineRunsUnderEveryLoginShell) {
    namespace fs = std::filesystem;
    const std::string script =
        "printf '%s|' \"it's\" '$HOME' \"a\\\"b\"; printf '\\0x'; read -r l; printf '%s|' \"$l\"; "
        ": caf\xC3\xA9; ps -o args= -p $$; "
        "printf '%s|' \"$LC_ALL\" \"$LANG\" \"$LC_CTYPE\" \"$LC_NUMERIC\" \"$LANGUAGE\"; "
        "echo warn >&2; return 7";
    kdtest::TempDir home;
    const std::string greet = "echo Welcome to build-host; echo you have new mail >&2\n";
    for (const char* rc : {".bashrc", ".zshenv", ".tcshrc", ".profile", ".shrc"})
        kdtest::write_text(home / rc, greet);
    fs::create_directories(home / ".config" / "fish");
    kdtest::write_text(home / ".config" / "fish" / "config.fish", greet);
    struct Shell {
        const char* run;  // the login shell as sshd would start it
        bool reads_rc;
    };
    const Shell shells[] = {
        {"/bin/sh", false},         {"/bin/dash", false}, {"/bin/bash", true},
        {"/bin/zsh", true},         {"/bin/tcsh", true},  {"/usr/bin/fish", true},
        {"/bin/busybox sh", false},
    };
    for (const auto& sh : shells) {
        SCOPED_TRACE(sh.run);
        const std::string program = std::string(sh.run).substr(0, std::string(sh.run).find(' '));
        if (access(program.c_str(), X_OK) != 0) {
            ADD_FAILURE() << program << " is not installed (scripts/setup.sh installs it)";
            continue;
        }
        const std::string line = kd::remote::tool_command_line(script, "w0rd", true);
        // As sshd starts a command: HOME, SSH_CLIENT, no SHLVL (bash reads ~/.bashrc so).
        auto outcome = kdtest::run_here(
            sh.run, line,
            "\nlead\n" + kd::remote::input_marker_line("w0rd") + "first\nunread input\n",
            "env -u SHLVL HOME='" + home.path().string() + "' ENV='" + (home / ".shrc").string() +
                "' SSH_CLIENT='127.0.0.1 50000 22' LANG=de_DE.UTF-8 LC_ALL=fr_FR.UTF-8 "
                "LC_NUMERIC=de_DE.UTF-8 LANGUAGE=fr");
        EXPECT_EQ(outcome.out.find("Welcome to build-host") == 0, sh.reads_rc) << outcome.out;
        auto r = kd::remote::read_tool_run(outcome, "w0rd");
        ASSERT_TRUE(r) << r.error() << "\n" << outcome.out << outcome.err;
        EXPECT_EQ(r->status, 7u);
        EXPECT_EQ(r->error, "warn\n");
        const std::string head = std::string("it's|$HOME|a\"b|") + '\0' + "xfirst|";
        EXPECT_EQ(r->data.substr(0, head.size()), head);
        EXPECT_EQ(r->data.find("sh -c k() {"), head.size()) << r->data;
        EXPECT_NE(r->data.find("'<kd:w0rd' \":begin>\""), std::string::npos) << r->data;
        EXPECT_NE(r->data.find(": caf\xC3\xA9;"), std::string::npos) << r->data;
        EXPECT_EQ(r->data.substr(r->data.rfind('\n')), "\n|C|fr_FR.UTF-8|||") << r->data;
        EXPECT_EQ(outcome.exit_status, 7u);
    }
}

// A script that takes input and never meets its marker line does not run.
TEST(RemoteExec, ToolInputWithoutItsMarkerLineIsLost) {
    const std::string line = kd::remote::tool_command_line("echo ran", "w0rd", true);
    for (const std::string input : {"", "0 1 * * * job\n", "<kd:other:input>\nx\n"}) {
        auto r = kd::remote::read_tool_run(kdtest::run_here("/bin/sh", line, input), "w0rd");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is(kd::remote::ToolStatus::InputLost)) << r->status;
        EXPECT_EQ(r->data, "");
    }
}

// Scripts are whole texts: comments and line breaks go, parameters go in as single words.
TEST(RemoteExec, ScriptTexts) {
    using kd::remote::script_text;
    const std::string text = R"(
# a comment
if [ {{a}} = {{b}} ]; then
  {{c}};
fi
)";
    EXPECT_EQ(script_text(text, {{"a", "x y"}, {"b", "it's $HOME"}, {"c", "echo ok", true}}),
              "if [ 'x y' = 'it'\\''s $HOME' ]; then echo ok; fi");
    auto out = kdtest::run_capture(
        "sh -c " + kd::remote::shell_quote(script_text(
                       "printf '%s|' {{a}} {{b}}", {{"a", "it's"}, {"b", "$(id) `x` \\ \"q\""}})));
    EXPECT_EQ(out, "it's|$(id) `x` \\ \"q\"|");
    EXPECT_THROW(script_text("{{a}}"), std::logic_error);
    EXPECT_THROW(script_text("x", {{"a", "1"}}), std::logic_error);
    EXPECT_THROW(kd::remote::tool_command_line("echo hi!", "w", false), std::logic_error);
}

TEST(JsonWriter, Float32IsShortestAndNullWhenNotFinite) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0"},
        {0.1f, "0.1"},
        {100.0f, "100"},
        {12.5f, "12.5"},
        {-3.25f, "-3.25"},
        {1.0f / 3.0f, "0.33333334"},
        {1e20f, "1e+20"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        kd::JsonTextWriter w(false);
        w.begin_array();
        w.float32(c.value);
        w.float32(1.5f);
        w.end_array();
        EXPECT_EQ(w.take(), std::string("[") + c.text + ",1.5]") << c.text;
    }
}

}  // namespace
