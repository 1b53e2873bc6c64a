/*
 * A scripted HTTP/1.1 server on a loopback port the kernel picks. An accept thread starts one
 * worker per connection. Each worker reads one request (head plus Content-Length body), records
 * it, takes the next scripted response, and then holds until `release`, stays silent, or writes
 * the head and the chunks with their delays. Every blocking wait also polls one stop pipe, so
 * `stop` can wake them all. `mu_` guards the recorded requests, script position, release count,
 * stop flag and hook.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kdtest {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// The body is a single chunk with no delay.
HttpResponse json_response(int status, const std::string& reason, const nlohmann::json& body) {
    HttpResponse r;
    r.status = status;
    r.reason = reason;
    r.headers = {{"Content-Type", "application/json"}};
    r.chunks = {{body.dump(), {}}};
    return r;
}

// Each item becomes one event, "data: …" and a blank line, sent after `gap`. Without a length, the
// body ends when the connection closes.
HttpResponse sse_response(const std::vector<std::string>& data, std::chrono::milliseconds gap) {
    HttpResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.with_length = false;
    for (const auto& d : data) r.chunks.push_back({"data: " + d + "\n\n", gap});
    return r;
}

// Keys apply in order. "sse" builds the base, "headers" are appended to its headers, "body"
// replaces the chunks, and "chunks" are appended after them. For example,
// {"sse":["a"],"status":500} gives a 500 event stream.
HttpResponse response_from_json(const nlohmann::json& j) {
    HttpResponse r;
    if (j.contains("sse")) {
        r = sse_response(j["sse"].get<std::vector<std::string>>(),
                         std::chrono::milliseconds(j.value("gap_ms", 0)));
    }
    r.status = j.value("status", r.status);
    r.reason = j.value("reason", r.reason);
    if (j.contains("headers")) {
        for (auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
    }
    if (j.contains("body")) r.chunks = {{j["body"].get<std::string>(), {}}};
    if (j.contains("chunks")) {
        for (const auto& c : j["chunks"])
            r.chunks.push_back(
                {c.value("data", ""), std::chrono::milliseconds(c.value("delay_ms", 0))});
    }
    r.with_length = j.value("with_length", r.with_length);
    r.silent = j.value("silent", false);
    r.hold = j.value("hold", false);
    return r;
}

nlohmann::json HttpRequest::to_json() const {
    return {{"method", method}, {"target", target}, {"headers", headers}, {"body", body}};
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<HttpResponse> script)
    : script_(std::move(script)) {
    // Port 0 in the zeroed address lets the kernel choose, and `getsockname` reads the choice back
    // into `port_`.
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        stop();
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

// `stopped_` makes stop run once. The notify wakes held workers, and the pipe byte is never read,
// so it wakes every poll, now and later. The acceptor is joined before the workers because it
// alone appends to `workers_`. Descriptors are closed only after all threads end.
void ScriptedHttpServer::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    cv_.notify_all();
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Releases are counted, so a release made before a held request arrives is kept for it. Each one
// frees exactly one held response.
void ScriptedHttpServer::release() {
    std::lock_guard lk(mu_);
    ++releases_;
    cv_.notify_all();
}

std::vector<HttpRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

bool ScriptedHttpServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void ScriptedHttpServer::on_request(std::function<void(const HttpRequest&)> fn) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(fn);
}

// The result is true if the whole delay passed and false if stop came first. A negative delay
// waits until stop.
bool ScriptedHttpServer::pause(std::chrono::milliseconds d) {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    int ms = d.count() < 0 ? -1 : static_cast<int>(d.count());
    return ::poll(&p, 1, ms) == 0;
}

void ScriptedHttpServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is retried.
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Each worker closes its own connection after serving it.
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void ScriptedHttpServer::serve(int fd) {
    // Head, then a body of Content-Length bytes.
    std::string in;
    HttpRequest req;
    std::size_t head_end = std::string::npos, need = 0;
    bool continued = false;
    char buf[65536];
    for (;;) {
        // The read is done once the head and the body are in. With the head ending at 40 and
        // Content-Length 10, that takes 40 + 4 + 10 = 54 bytes.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos &&
            (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string_view head(in.data(), head_end);
            auto line_end = head.find("\r\n");
            std::string_view first = head.substr(0, line_end);
            // The method runs up to the first space, and the target lies between the first and the
            // last space.
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = std::string(first.substr(0, sp1));
            req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
            while (line_end != std::string_view::npos) {
                head.remove_prefix(line_end + 2);
                line_end = head.find("\r\n");
                std::string_view line = head.substr(0, line_end);
                auto colon = line.find(':');
                // Header names are lowercased and leading spaces are cut from values. A repeated
                // name keeps its last value.
                if (colon == std::string_view::npos) continue;
                std::string value(line.substr(colon + 1));
                value.erase(0, value.find_first_not_of(' '));
                req.headers[lower(std::string(line.substr(0, colon)))] = value;
            }
            if (auto it = req.headers.find("content-length"); it != req.headers.end())
                need = std::stoul(it->second);
            auto expect = req.headers.find("expect");
            // "100 Continue" is sent at most once, before the body is read.
            if (!continued && expect != req.headers.end() &&
                lower(expect->second) == "100-continue") {
                continued = true;
                send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
    }
    // Bytes past Content-Length are ignored.
    req.body = in.substr(head_end + 4, need);

    HttpResponse resp;
    std::function<void(const HttpRequest&)> hook;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        hook = on_request_;
        if (script_.empty()) {
            resp = json_response(404, "Not Found", {{"error", "no script"}});
        } else {
            // Once the script runs out, its last response repeats. With two entries, the third
            // request gets the second entry.
            resp = script_[std::min(next_, script_.size() - 1)];
            ++next_;
        }
    }
    cv_.notify_all();
    // The hook is copied under the lock but called outside it, so it may call `requests` or
    // `release` without deadlock.
    if (hook) hook(req);

    if (resp.hold) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || releases_ > 0; });
        // A stop while the response is held ends the connection with no reply.
        if (stopped_) return;
        --releases_;
    }
    if (resp.silent) {
        // Sends nothing at all until stop, then lets the connection close.
        pause(std::chrono::milliseconds(-1));
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    if (resp.with_length) {
        std::size_t total = 0;
        for (const auto& c : resp.chunks) total += c.data.size();
        // The length is the sum of the chunk sizes: chunks "ab" and "cde" give 5.
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    for (const auto& c : resp.chunks) {
        // A stop during a chunk's delay ends the reply there.
        if (c.delay.count() > 0 && !pause(c.delay)) return;
        if (!send_all(fd, c.data)) return;
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace kdtest
