/*
 * Spawns the driver program with pipes on its stdin and stdout and talks to it in newline-ended
 * JSON. `send` writes a command tagged with a new id, and a reader thread splits stdout into
 * lines: event lines go to two event lists, and id lines to a reply map. `wait_reply` and
 * `wait_event` sleep on one condition variable until their item arrives, the stream ends or the
 * timeout passes. `mu_` guards the replies, events, next id and end flag shared with the reader
 * thread.
 */
#include "support/driver_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/base64.hpp"

extern char** environ;

namespace kdtest {

// The environment is the parent's, then HOME set to `home`, then `extra_env`, each overriding the
// one before. The driver's path is appended as the last argument after `wrapper`.
DriverClient::DriverClient(const std::filesystem::path& home,
                           std::map<std::string, std::string> extra_env,
                           std::vector<std::string> wrapper) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these pipe ends out of the child, except the two copies made onto fds 0
    // and 1, which dup2 leaves open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    env["HOME"] = home.string();
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::string path = KD_DRIVER_PATH;
    wrapper.push_back(path);
    std::vector<char*> argv;
    for (auto& a : wrapper) argv.push_back(a.data());
    argv.push_back(nullptr);
    // `argv[0]` is the wrapper's program, or the driver itself when `wrapper` was empty.
    // `posix_spawnp` looks it up on PATH.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + wrapper.front());
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so the reader sees end of file once the child's stdout
    // closes.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { reader_loop(); });
}

// The child is killed and reaped first, so the reader thread's read returns end of file. Only
// after that thread is joined is `out_fd_` closed, so it never reads a closed descriptor.
DriverClient::~DriverClient() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0) close(in_fd_);
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

void DriverClient::reader_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // Parsing without exceptions turns a malformed line into a discarded value, which
            // matches neither branch and is dropped.
            Json j = Json::parse(line, nullptr, false);
            std::lock_guard lk(mu_);
            // A line with "event" is kept twice: in `all_events_` for `events()` and in
            // `pending_events_` until a `wait_event` takes it.
            if (j.is_object() && j.contains("event")) {
                all_events_.push_back(j);
                pending_events_.push_back(j);
            } else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
                // A later reply with the same id replaces the earlier one.
                replies_[j["id"].get<int>()] = j;
            }
            cv_.notify_all();
        }
    }
    // `eof_` lets every waiter stop early instead of sleeping until its timeout.
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
}

void DriverClient::send_line(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0) {
        ssize_t n = write(in_fd_, p, left);
        // A short write continues from where it stopped. Zero or an error means the driver's stdin
        // is gone.
        if (n <= 0) throw std::runtime_error("driver stdin closed");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int DriverClient::send(const std::string& cmd, const Json& args) {
    int id;
    {
        std::lock_guard lk(mu_);
        // Ids start at 1 and are taken under the lock, so concurrent senders never share one.
        id = next_id_++;
    }
    send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
}

Json DriverClient::wait_reply(int id, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // A timeout, or end of stream without this id's reply, yields a synthetic failed reply instead
    // of throwing.
    if (!cv_.wait_for(lk, timeout, [&] { return replies_.count(id) || eof_; }) ||
        !replies_.count(id)) {
        return Json{{"id", id}, {"ok", false}, {"error", "<driver: no reply>"}};
    }
    Json j = replies_[id];
    // The reply is removed, so waiting on the same id again finds nothing.
    replies_.erase(id);
    return j;
}

Json DriverClient::call(const std::string& cmd, const Json& args,
                        std::chrono::milliseconds timeout) {
    return wait_reply(send(cmd, args), timeout);
}

std::optional<Json> DriverClient::wait_event(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    // The predicate scans pending events oldest first, takes the first match and erases it. The
    // result is nullopt on timeout or end of stream with no match.
    cv_.wait_for(lk, timeout, [&] {
        for (auto it = pending_events_.begin(); it != pending_events_.end(); ++it) {
            if (match((*it)["event"].get<std::string>())) {
                found = *it;
                pending_events_.erase(it);
                return true;
            }
        }
        return eof_;
    });
    return found;
}

std::optional<Json> DriverClient::wait_event(const std::string& name,
                                             std::chrono::milliseconds timeout) {
    return wait_event([&](const std::string& n) { return n == name; }, timeout);
}

std::vector<Json> DriverClient::events() const {
    std::lock_guard lk(mu_);
    return all_events_;
}

// Closing stdin asks the driver to exit. The result is the exit code, -1 if a signal ended it, and
// -2 if it is still running at the deadline. `pid_` then stays set, so the destructor kills it.
int DriverClient::finish(std::chrono::milliseconds timeout) {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
}

std::string terminal_until(DriverClient& d, const std::string& tab, const std::string& needle) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        auto e = d.wait_event(
            [&](const std::string& name) {
                return name == "ssh-data-" + tab || name == "ssh-close-" + tab;
            },
            std::chrono::seconds(15));
        // A close event, or 15 s without a data event for this tab, ends the loop with what was
        // seen. Each data payload is base64-decoded and appended.
        if (!e || (*e)["event"] != "ssh-data-" + tab) break;
        seen += kd::base64_decode((*e)["payload"].get<std::string>()).value();
    }
    return seen;
}

}  // namespace kdtest
