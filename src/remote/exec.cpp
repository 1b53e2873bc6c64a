#include "remote/exec.hpp"

#include <libssh/callbacks.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/utf8.hpp"
#include "crypto/crypto.hpp"
#include "remote/text.hpp"
#include "ssh/channel_refusal.hpp"
#include "ssh/ssh_manager.hpp"
#include "ssh/ssh_reactor.hpp"

namespace kd::remote {

void OutputCollector::data(std::string_view bytes, bool extended) {
    if (finished()) return;
    (extended ? got_.err : got_.out).append(bytes);
    if (got_.out.size() + got_.err.size() > cap_) fail("Command output exceeded 10 MB limit");
}

void OutputCollector::exit_status(std::uint32_t status) {
    if (!finished()) got_.exit_status = status;
}

void OutputCollector::closed() {
    if (!finished()) done_ = std::move(got_);
}

void OutputCollector::timed_out(std::string_view err_from) {
    std::string_view err = got_.err;
    if (!err_from.empty()) {
        auto at = err.find(err_from);
        err = at == std::string_view::npos ? std::string_view() : err.substr(at + err_from.size());
    }
    std::string text = std::string(trim(utf8_lossy(err)));
    fail(text.empty() ? "Command timed out" : "Command timed out: " + text);
}

void OutputCollector::fail(std::string text) {
    if (!finished()) done_ = err(std::move(text));
}

namespace {

// A failed command's own words beside its status; a tool's whole output is not an error text.
constexpr std::size_t kMaxShownOutput = 1000;

std::string shown_output(std::string_view bytes) {
    std::string text = std::string(trim(utf8_lossy(bytes)));
    if (text.size() <= kMaxShownOutput) return text;
    return std::string(utf8_prefix(text, kMaxShownOutput)) + "\xE2\x80\xA6";  // …
}

constexpr std::string_view kMarkOpen = "<kd:";
constexpr std::string_view kBeginTail = ":begin>\n";
constexpr std::string_view kEndTail = ":end";

std::string begin_marker(std::string_view word) {
    return std::string(kMarkOpen) + std::string(word) + std::string(kBeginTail);
}
std::string end_marker(std::string_view word) {
    return std::string(kMarkOpen) + std::string(word) + std::string(kEndTail);
}

// The part of `stream` after the begin marker, up to the end marker (or to its end).
struct Framed {
    std::string_view body;
    bool begun = false;
    bool ended = false;
    std::string_view after;  // what follows the end marker
};

Framed framed(std::string_view stream, std::string_view word) {
    Framed f;
    const std::string begin = begin_marker(word);
    auto at = stream.find(begin);
    if (at == std::string_view::npos) return f;
    f.begun = true;
    f.body = stream.substr(at + begin.size());
    auto end = f.body.find(end_marker(word));
    if (end == std::string_view::npos) return f;
    f.ended = true;
    f.after = f.body.substr(end + end_marker(word).size());
    f.body = f.body.substr(0, end);
    return f;
}

// The status the script printed after its end marker on standard output: ":{digits}>".
std::optional<std::uint32_t> marked_status(std::string_view after) {
    if (after.empty() || after.front() != ':') return std::nullopt;
    auto close = after.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    return parse_u32(after.substr(1, close - 1));
}

}  // namespace

std::string shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string script_text(std::string_view text, std::initializer_list<ScriptParam> params) {
    std::string joined;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    std::vector<bool> used(params.size(), false);
    std::string out;
    for (std::size_t at = 0;;) {
        auto open = joined.find("{{", at);
        out += joined.substr(at, open - at);
        if (open == std::string::npos) break;
        auto close = joined.find("}}", open);
        if (close == std::string::npos) throw std::logic_error("unclosed parameter in a script");
        const std::string_view name = std::string_view(joined).substr(open + 2, close - open - 2);
        std::size_t i = 0;
        for (const auto& p : params) {
            if (p.name == name) break;
            ++i;
        }
        if (i == params.size())
            throw std::logic_error("script parameter without a value: " + std::string(name));
        const ScriptParam& p = *(params.begin() + i);
        used[i] = true;
        out += p.code ? p.value : shell_quote(p.value);
        at = close + 2;
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i])
            throw std::logic_error("script parameter not used: " +
                                   std::string((params.begin() + i)->name));
    }
    return out;
}

namespace {

std::string status_value(ToolStatus s) { return std::to_string(static_cast<std::uint32_t>(s)); }

// Around every tool's script. The markers are printed in two pieces, so a process list that
// shows this command line never shows a marker whole.
constexpr std::string_view kToolWrapper = R"(
k() { {{script}}; };
kd_changed={{changed}}; kd_not_allowed={{not_allowed}}; kd_tool_missing={{tool_missing}};
kd_cannot_check={{cannot_check}}; kd_gone={{gone}}; kd_input_lost={{input_lost}};
kd_input_changed={{input_changed}}; kd_not_staged={{not_staged}};
kd_missing() { printf %s "$1"; return $kd_tool_missing; };
kd_needs() { command -v "$1" >/dev/null 2>&1 || kd_missing "$1"; };
# 127: the shell could not run it (a BusyBox without that applet, a link to nothing).
kd_run() { "$@"; s=$?; [ $s -ne 127 ] || { kd_missing "$1"; return; }; return $s; };
# The lines before the input's own marker line are a lead that a startup file may have read.
kd_input() { while IFS= read -r kd_l; do [ "$kd_l" = "$1" ] && return 0; done; return 1; };
# Messages, numbers and times as the readers read them; the account's own character type, so
# that a command line or a file name prints as it is (in C, ps shows "?" for each byte of a
# non-ASCII character).
kd_ctype=${LC_ALL:-${LC_CTYPE:-${LANG:-C}}};
unset LC_ALL LANGUAGE LC_NUMERIC LC_TIME LC_COLLATE LC_MONETARY LC_MESSAGES LC_PAPER LC_NAME
LC_ADDRESS LC_TELEPHONE LC_MEASUREMENT LC_IDENTIFICATION;
LANG=C; LC_CTYPE=$kd_ctype; export LANG LC_CTYPE;
printf "%s%s\n" {{open}} ":begin>"; printf "%s%s\n" {{open}} ":begin>" >&2;
{{run}};
printf "%s%s" {{open}} ":end" >&2; printf "%s%s:%s>" {{open}} ":end" $s; exit $s
)";

constexpr std::string_view kRunScript = "k; s=$?";
constexpr std::string_view kRunScriptOnInput = R"(
if kd_input {{open}}":input>"; then k; s=$?; cat >/dev/null; else s=$kd_input_lost; fi
)";

// What the login shells that run the line take apart inside single quotes: a newline (csh),
// "!" (csh's history), a backslash before a quote or a backslash (fish).
void check_one_line(std::string_view body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        const bool escapes =
            c == '\\' && i + 1 < body.size() && (body[i + 1] == '\'' || body[i + 1] == '\\');
        if (c == '\n' || c == '!' || escapes)
            throw std::logic_error("a tool's script that a login shell would change");
    }
}

}  // namespace

std::string input_marker_line(std::string_view word) {
    return std::string(kMarkOpen) + std::string(word) + ":input>\n";
}

std::string tool_command_line(std::string_view script, std::string_view word, bool takes_input) {
    const std::string open = std::string(kMarkOpen) + std::string(word);
    const std::string run =
        takes_input ? script_text(kRunScriptOnInput, {{"open", open}}) : std::string(kRunScript);
    const std::string body =
        script_text(kToolWrapper, {{"script", std::string(script), true},
                                   {"changed", status_value(ToolStatus::Changed)},
                                   {"not_allowed", status_value(ToolStatus::NotAllowed)},
                                   {"tool_missing", status_value(ToolStatus::ToolMissing)},
                                   {"cannot_check", status_value(ToolStatus::CannotCheck)},
                                   {"gone", status_value(ToolStatus::Gone)},
                                   {"input_lost", status_value(ToolStatus::InputLost)},
                                   {"input_changed", status_value(ToolStatus::InputChanged)},
                                   {"not_staged", status_value(ToolStatus::NotStaged)},
                                   {"open", open},
                                   {"run", run, true}});
    check_one_line(body);
    // One line for sh -c, in single quotes that the login shell (sh, bash, csh, fish) leaves
    // alone.
    return "sh -c " + shell_quote(body);
}

Result<ToolRun> read_tool_run(const ExecOutcome& outcome, std::string_view word) {
    Framed out = framed(outcome.out, word);
    if (!out.begun) {
        // The account's shell or a forced command answered instead of the script.
        std::string said = shown_output(outcome.err);
        if (said.empty()) said = shown_output(outcome.out);
        return err("The server did not run the command" + (said.empty() ? "" : ": " + said));
    }
    auto status = out.ended ? marked_status(out.after) : std::nullopt;
    if (!status) return err("The command ended before the end of its output");
    Framed error = framed(outcome.err, word);
    return ToolRun{std::string(out.body), std::string(error.body), *status};
}

Result<std::string> tool_output(const ToolRun& run) {
    if (run.status == 0) {
        if (auto bad = utf8_error(run.data)) return err("Invalid UTF-8 in command output: " + *bad);
        return run.data;
    }
    if (run.is(ToolStatus::ToolMissing))
        return err("The server has no " + std::string(trim(utf8_lossy(run.data))) + " command");
    std::string text = std::string(trim(utf8_lossy(run.error)));
    // A tool that says why on its standard output.
    if (text.empty()) text = shown_output(run.data);
    std::string head = "Command exited with status " + std::to_string(run.status);
    return err(text.empty() ? head : head + ": " + text);
}

namespace {

const char* const kConnectionGone = "Failed to open exec channel: Connection closed";
// The input waits for the command to start; the login shell never started it.
const char* const kNeverStarted =
    "Command timed out before it started: the account's login shell may be waiting for input "
    "(a startup file that reads standard input)";

struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    OutputCollector collector;
    bool started = false;  // what the input waits for came

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lk(mu);
            f(collector);
        }
        cv.notify_all();
    }
    bool finished() {
        std::lock_guard lk(mu);
        return collector.finished();
    }
    // Whether standard output holds `text`; remembered once it does.
    bool start_seen(std::string_view text) {
        std::lock_guard lk(mu);
        if (!started && !collector.finished()) started = collector.out_holds(text);
        return started;
    }
};

// The run's channel on the connection's reactor: opens it, starts the command, writes the
// input, and feeds the channel's messages to the collector until the run is finished, by
// the channel's close or by the waiting command giving up.
class ExecClient : public ReactorClient {
  public:
    ExecClient(std::shared_ptr<RunState> state, const ExecRequest& request)
        : state_(std::move(state)),
          command_(request.command),
          input_(request.input),
          lead_(request.input_lead),
          input_after_(request.input_after) {
        ssh_callbacks_init(&callbacks_);
        callbacks_.userdata = this;
        callbacks_.channel_data_function = &ExecClient::on_data;
        callbacks_.channel_close_function = &ExecClient::on_close;
        callbacks_.channel_exit_status_function = &ExecClient::on_exit_status;
    }

    ~ExecClient() override {
        // The reactor dropped the run unfinished: it is shutting down.
        stream_ended();
        if (channel_) ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
    }

    bool pump(SshReactor& reactor) override {
        reactor_ = &reactor;
        if (!state_->finished()) advance(reactor.session());
        if (!state_->finished()) return true;
        release(reactor);
        return false;
    }

    void connection_lost(SshReactor&) override { stream_ended(); }

    // The reactor ended before the run could start.
    void never_started() {
        state_->update([](OutputCollector& c) { c.fail(kConnectionGone); });
    }

  private:
    enum class Step { Open, Exec, Lead, AwaitStart, Input, Eof, Collect };

    // The connection is gone before the channel closed: the step under way failed. While
    // collecting, the output so far may be cut off anywhere (a process list or crontab
    // missing lines, a save that never ran), so it is not taken as the command's result.
    void stream_ended() {
        std::string text = std::string(failed_step_text()) + "Connection lost";
        state_->update([&](OutputCollector& c) { c.fail(text); });
    }

    const char* failed_step_text() const {
        switch (step_) {
            case Step::Open:
                return "Failed to open exec channel: ";
            case Step::Exec:
                return "Failed to exec command: ";
            case Step::Lead:
            case Step::AwaitStart:
            case Step::Input:
                return "Failed to write stdin data: ";
            case Step::Eof:
                return "Failed to send EOF: ";
            case Step::Collect:
                break;
        }
        return "Failed to read command output: ";
    }

    void fail(const std::string& what, ssh_session s) {
        std::string text = what + ssh_get_error(s);
        state_->update([&](OutputCollector& c) { c.fail(text); });
    }

    // Writes what is left of `bytes` from `written` on; false while the server's window holds
    // the rest back (or after a failure, which finishes the run).
    bool write_out(const std::string& bytes, std::size_t& written, ssh_session s) {
        while (written < bytes.size()) {
            auto chunk =
                static_cast<uint32_t>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
            int n = ssh_channel_write(channel_.get(), bytes.data() + written, chunk);
            if (n < 0) {
                fail("Failed to write stdin data: ", s);
                return false;
            }
            // A full window: the rest goes once the server widens it.
            if (n == 0) return false;
            written += static_cast<std::size_t>(n);
            reactor_->note_activity();
        }
        return true;
    }

    // Each step may find the server not ready yet (non-blocking session): it then returns and
    // is tried again on the next turn of the loop.
    void advance(ssh_session s) {
        if (step_ == Step::Open) {
            if (!channel_) {
                channel_.reset(ssh_channel_new(s));
                if (!channel_) return fail("Failed to open exec channel: ", s);
                ssh_set_channel_callbacks(channel_.get(), &callbacks_);
            }
            int rc = ssh_channel_open_session(channel_.get());
            if (rc == SSH_AGAIN) return;
            if (rc != SSH_OK) {
                std::string text = "Failed to open exec channel: " + channel_open_error(s);
                return state_->update([&](OutputCollector& c) { c.fail(text); });
            }
            step_ = Step::Exec;
        }
        if (step_ == Step::Exec) {
            int rc = ssh_channel_request_exec(channel_.get(), command_.c_str());
            if (rc == SSH_AGAIN) return;
            // A refusal is only a reply; what ends the run is the channel's close or the
            // deadline.
            if (rc != SSH_OK && ssh_get_error_code(s) != SSH_REQUEST_DENIED) {
                return fail("Failed to exec command: ", s);
            }
            // A command without input gets end-of-input at once, as from /dev/null.
            step_ = input_ ? Step::Lead : Step::Eof;
        }
        if (step_ == Step::Lead) {
            if (!write_out(lead_, lead_written_, s)) return;
            step_ = Step::AwaitStart;
        }
        if (step_ == Step::AwaitStart) {
            if (!input_after_.empty() && !state_->start_seen(input_after_)) return;
            step_ = Step::Input;
        }
        if (step_ == Step::Input) {
            if (!write_out(*input_, written_, s)) return;
            step_ = Step::Eof;
        }
        if (step_ == Step::Eof) {
            if (ssh_channel_send_eof(channel_.get()) != SSH_OK)
                return fail("Failed to send EOF: ", s);
            step_ = Step::Collect;
        }
    }

    void release(SshReactor& reactor) {
        if (!channel_) return;
        ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
        // After a time-out or the output cap the channel is still open: close it towards the
        // server so a tab's runs never pile up against the server's session limit. (A channel
        // whose close was already sent is left as it is.)
        if (reactor.connected() && step_ != Step::Open) ssh_channel_close(channel_.get());
        channel_.reset();
    }

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* self) {
        auto* me = static_cast<ExecClient*>(self);
        if (me->reactor_) me->reactor_->note_activity();
        me->state_->update([&](OutputCollector& c) {
            c.data(std::string_view(static_cast<const char*>(data), len), is_stderr != 0);
        });
        return static_cast<int>(len);
    }
    static void on_close(ssh_session, ssh_channel, void* self) {
        static_cast<ExecClient*>(self)->state_->update([](OutputCollector& c) { c.closed(); });
    }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* self) {
        static_cast<ExecClient*>(self)->state_->update(
            [&](OutputCollector& c) { c.exit_status(static_cast<std::uint32_t>(status)); });
    }

    std::shared_ptr<RunState> state_;
    std::string command_;
    std::optional<std::string> input_;
    std::string lead_;
    std::string input_after_;
    ssh_channel_callbacks_struct callbacks_{};
    SshChannelPtr channel_;
    SshReactor* reactor_ = nullptr;
    Step step_ = Step::Open;
    std::size_t lead_written_ = 0;
    std::size_t written_ = 0;
};

}  // namespace

Result<ExecOutcome> run_remote(SshClient& handle, const ExecRequest& request) {
    const auto deadline = SteadyClock::now() + request.limit;
    auto state = std::make_shared<RunState>();
    auto client = std::make_shared<ExecClient>(state, request);
    bool posted = handle.reactor().post([client](SshReactor* r) {
        if (r) {
            r->add_client(client);
        } else {
            client->never_started();
        }
    });
    client.reset();
    if (!posted) return err(kConnectionGone);

    std::unique_lock lk(state->mu);
    if (!state->cv.wait_until(lk, deadline, [&] { return state->collector.finished(); })) {
        if (!request.timeout_text.empty()) {
            state->collector.fail(request.timeout_text);
        } else if (request.input && !request.input_after.empty() && !state->started) {
            state->collector.fail(kNeverStarted);
        } else {
            state->collector.timed_out(request.err_from);
        }
    }
    auto result = state->collector.take();
    lk.unlock();
    // The client lets go of its channel on its next turn.
    handle.reactor().wake();
    return result;
}

namespace {

constexpr std::size_t kInputLeadLines = 16;

// A word of this run only: 64 random bits in hexadecimal.
Result<std::string> run_word() {
    std::array<std::uint8_t, 8> bytes{};
    if (auto ok = random_bytes(bytes); !ok) return err(ok.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string word;
    for (auto b : bytes) {
        word += kHex[b >> 4];
        word += kHex[b & 0x0F];
    }
    return word;
}

}  // namespace

Result<ToolRun> run_tool(SshManager& ssh, const std::string& tab_id, const ExecRequest& request) {
    auto handle = ssh.get_connection_handle(tab_id);
    if (!handle) return err("No SSH connection for tab " + tab_id);
    auto word = run_word();
    if (!word) return err(word.error());
    ExecRequest wrapped = request;
    wrapped.command = tool_command_line(request.command, *word, request.input.has_value());
    wrapped.err_from = begin_marker(*word);
    if (request.input) {
        // A startup file that reads a line or a few takes these and goes on; the input itself
        // goes once the script has started, behind its own marker line.
        wrapped.input_lead = std::string(kInputLeadLines, '\n');
        wrapped.input_after = begin_marker(*word);
        wrapped.input = input_marker_line(*word) + *request.input;
    }
    Result<ExecOutcome> outcome;
    {
        std::unique_lock turn(handle->mu);
        outcome = run_remote(*handle, wrapped);
    }
    if (!outcome) return err(outcome.error());
    return read_tool_run(*outcome, *word);
}

}  // namespace kd::remote
