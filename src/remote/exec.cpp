#include "remote/exec.hpp"

#include <libssh/callbacks.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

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

std::string script_return(ToolStatus status) {
    return "return " + std::to_string(static_cast<std::uint32_t>(status));
}

std::string script_needs(std::string_view program) {
    const std::string name(program);
    return "command -v " + name + " >/dev/null 2>&1 || { printf " + name + "; " +
           script_return(ToolStatus::ToolMissing) + "; }";
}

std::string script_missing_if_127(std::string_view program) {
    return "s=$?; [ $s -ne 127 ] || { printf " + std::string(program) + "; " +
           script_return(ToolStatus::ToolMissing) + "; }";
}

std::string tool_command_line(std::string_view script, std::string_view word, bool drain_input) {
    // The markers are printed in two pieces, so a process list that shows this command line
    // never shows a marker whole.
    const std::string open = "\"" + std::string(kMarkOpen) + std::string(word) + "\"";
    std::string body = "k() { " + std::string(script) +
                       "; }; "
                       "printf \"%s%s\\n\" " +
                       open + " \":begin>\"; printf \"%s%s\\n\" " + open +
                       " \":begin>\" >&2; k; s=$?; " + (drain_input ? "cat >/dev/null; " : "") +
                       "printf \"%s%s\" " + open + " \":end\" >&2; printf \"%s%s:%s>\" " + open +
                       " \":end\" $s; exit $s";
    // One line for sh -c, in single quotes that the login shell (sh, bash, csh, fish) leaves
    // alone: no newline, no "!".
    std::string quoted;
    for (char c : body) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "sh -c '" + quoted + "'";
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

struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    OutputCollector collector;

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
};

// The run's channel on the connection's reactor: opens it, starts the command, writes the
// input, and feeds the channel's messages to the collector until the run is finished, by
// the channel's close or by the waiting command giving up.
class ExecClient : public ReactorClient {
  public:
    ExecClient(std::shared_ptr<RunState> state, const ExecRequest& request)
        : state_(std::move(state)), command_(request.command), input_(request.input) {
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
    enum class Step { Open, Exec, Input, Eof, Collect };

    // The connection is gone before the channel closed: the step under way failed. While
    // collecting, the output so far may be cut off anywhere (a process list or crontab
    // missing lines, a save that never ran), so it is not taken as the command's result.
    void stream_ended() {
        static constexpr const char* kFailedStep[] = {
            "Failed to open exec channel: ", "Failed to exec command: ",
            "Failed to write stdin data: ", "Failed to send EOF: ",
            "Failed to read command output: "};
        std::string text = std::string(kFailedStep[static_cast<int>(step_)]) + "Connection lost";
        state_->update([&](OutputCollector& c) { c.fail(text); });
    }

    void fail(const std::string& what, ssh_session s) {
        std::string text = what + ssh_get_error(s);
        state_->update([&](OutputCollector& c) { c.fail(text); });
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
            step_ = input_ ? Step::Input : Step::Collect;
        }
        if (step_ == Step::Input) {
            while (written_ < input_->size()) {
                auto chunk = static_cast<uint32_t>(
                    std::min<std::size_t>(input_->size() - written_, 1u << 20));
                int n = ssh_channel_write(channel_.get(), input_->data() + written_, chunk);
                if (n < 0) return fail("Failed to write stdin data: ", s);
                // A full window: the rest goes once the server widens it.
                if (n == 0) return;
                written_ += static_cast<std::size_t>(n);
                reactor_->note_activity();
            }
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
    ssh_channel_callbacks_struct callbacks_{};
    SshChannelPtr channel_;
    SshReactor* reactor_ = nullptr;
    Step step_ = Step::Open;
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
        if (request.timeout_text.empty()) {
            state->collector.timed_out(request.err_from);
        } else {
            state->collector.fail(request.timeout_text);
        }
    }
    auto result = state->collector.take();
    lk.unlock();
    // The client lets go of its channel on its next turn.
    handle.reactor().wake();
    return result;
}

namespace {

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
    Result<ExecOutcome> outcome;
    {
        std::unique_lock turn(handle->mu);
        outcome = run_remote(*handle, wrapped);
    }
    if (!outcome) return err(outcome.error());
    return read_tool_run(*outcome, *word);
}

}  // namespace kd::remote
