// A streamed chat answer through the back end (AiManager to the event sink) against `curl -N`
// reading the same stream from the same local server, side by side, alternating, repeated.
// Two figures, from the moment the server writes its first body byte:
//   first chunk: until the first "ai-chunk-{}" reaches the sink (curl: its first output byte);
//   full stream: 10,000 small chunks until "ai-done-{}" (curl: the end of its output).
//   build-*/bench/ai_stream [--reps N]     (needs curl on PATH)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_manager.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Both sides share this count: the server writes this many events, and back_end_run throws unless
// the sink counted exactly this many chunks.
constexpr int kChunks = 10'000;

// Serves every request with the same event stream and notes when its first body byte left.
class StreamServer {
  public:
    // The whole body is built before the socket opens, so serving a request costs only sends. Each
    // event is one JSON delta carrying "tok ", followed by a blank line.
    StreamServer() {
        std::string sse;
        for (int i = 0; i < kChunks; ++i) {
            nlohmann::json chunk = {{"choices", {{{"delta", {{"content", "tok "}}}}}}};
            sse += "data: " + chunk.dump() + "\n\n";
        }
        // find returns the start of the first blank line, and +2 keeps it, so the first piece is
        // one complete event and goes out in its own send call.
        first_piece_ = sse.substr(0, sse.find("\n\n") + 2);
        // The terminating "[DONE]" event goes after the remaining chunks.
        rest_ = sse.substr(first_piece_.size()) + "data: [DONE]\n\n";
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port stays 0 from the zeroed struct, so the kernel picks a free port, and
        // getsockname reads it back into `a`.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        // The thread starts last, once the port is known and both pieces are ready.
        thread_ = std::thread([this] { loop(); });
    }
    // Shutting the listening socket makes the blocked accept4 fail, so loop returns and join can
    // finish.
    ~StreamServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // first_ holds a raw tick count because it is written on the server thread and read on the
    // caller's thread.
    Clock::time_point first_byte() const {
        return Clock::time_point(Clock::duration(first_.load()));
    }

  private:
    // Connections are served one at a time, in order. Any failure of accept4, including the one
    // caused by the destructor, ends the thread.
    void loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. Any n <= 0 gives
    // up on the whole send.
    static bool send_all(int fd, std::string_view d) {
        while (!d.empty()) {
            ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            d.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void serve(int c) {
        std::string in;
        char buf[8192];
        std::size_t head = std::string::npos;
        // Reading continues until the headers end and the body is complete. Short-circuiting means
        // body_length runs only once "\r\n\r\n" is found. Example: with the blank line at 100 and
        // Content-Length 2, 106 bytes are needed.
        while (head == std::string::npos || in.size() < head + 4 + body_length(in, head)) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            head = in.find("\r\n\r\n");
        }
        if (!send_all(c,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n"))
            return;
        // Let the client settle into its wait before the first piece.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The timestamp is taken after the pause and just before the first piece, so both clients
        // measure from the same point.
        first_ = Clock::now().time_since_epoch().count();
        // Half-closing ends the body for a Connection: close reader. The drain that follows keeps
        // the socket open until the client closes its end.
        if (send_all(c, first_piece_) && send_all(c, rest_)) ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
    }
    static std::size_t body_length(const std::string& in, std::size_t head) {
        std::string h = in.substr(0, head);
        for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto p = h.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the space after it, so
        // "Content-Length: 2" gives 2, and a missing header gives 0.
        return p == std::string::npos ? 0 : std::stoul(h.substr(p + 15));
    }

    std::string first_piece_, rest_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<Clock::rep> first_{0};
};

class TimingSink : public kd::EventSink {
  public:
    bool emit(const std::string& name, const std::string&) override {
        auto now = Clock::now();
        std::lock_guard lk(mu_);
        // The post-increment counts every chunk, but only the first one, where the old count is 0,
        // stamps first_chunk_.
        if (name.starts_with("ai-chunk-") && chunks_++ == 0) first_chunk_ = now;
        // An error ends the wait just as done does; ok_ tells the two apart for the caller.
        if (name.starts_with("ai-done-") || name.starts_with("ai-error-")) {
            done_ = now;
            ok_ = name.starts_with("ai-done-");
            over_ = true;
            cv_.notify_all();
        }
        return true;
    }
    // This must run before each chat, or over_ left true by the previous run would end the next
    // wait at once.
    void reset() {
        std::lock_guard lk(mu_);
        chunks_ = 0;
        over_ = false;
    }
    // (first chunk, done, chunks); waits for the end.
    std::tuple<Clock::time_point, Clock::time_point, int, bool> wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return over_; });
        return {first_chunk_, done_, chunks_, ok_};
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    Clock::time_point first_chunk_, done_;
    int chunks_ = 0;
    bool over_ = false, ok_ = false;
};

struct Run {
    double first_ms;
    double full_ms;
};

// Clearing the "bench" conversation keeps every run's request the same size. wait_idle lets the
// runtime finish its work before the next run begins.
Run back_end_run(kd::AiManager& ai, kd::Runtime& rt, TimingSink& sink, StreamServer& server) {
    sink.reset();
    ai.clear("bench");
    auto r = ai.chat(rt, sink, "bench", "go", std::nullopt);
    if (!r) throw std::runtime_error(r.error());
    auto [first, done, chunks, ok] = sink.wait();
    rt.wait_idle();
    if (!ok || chunks != kChunks) throw std::runtime_error("back end: incomplete stream");
    auto t0 = server.first_byte();
    return {std::chrono::duration<double, std::milli>(first - t0).count(),
            std::chrono::duration<double, std::milli>(done - t0).count()};
}

Run curl_run(StreamServer& server) {
    // --data '{}' sends Content-Length 2, which the server's read loop waits for.
    std::string cmd = "curl -sN -X POST -H 'Content-Type: application/json' --data '{}' '" +
                      server.url() + "/chat/completions'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run curl");
    char buf[65536];
    Clock::time_point first{};
    std::size_t total = 0, n = 0;
    // The first read asks for one byte, so the first byte's arrival is stamped at once instead of
    // after a 64 KiB buffer fills. Later reads use the whole buffer.
    while ((n = std::fread(buf, 1, first == Clock::time_point{} ? 1 : sizeof buf, p)) > 0) {
        if (first == Clock::time_point{}) first = Clock::now();
        total += n;
    }
    auto done = Clock::now();
    ::pclose(p);
    if (total == 0) throw std::runtime_error("curl read nothing");
    auto t0 = server.first_byte();
    return {std::chrono::duration<double, std::milli>(first - t0).count(),
            std::chrono::duration<double, std::milli>(done - t0).count()};
}

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Sorting a copy lets the median be v[size/2], the upper middle for an even count. With 15
    // runs that is index 7. At least one value is needed.
    std::printf("  %-26s min %8.3f ms   median %8.3f ms\n", what, v.front(), v[v.size() / 2]);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 15;
    // Only "--reps N" with a value after it is read. A non-number gives atoi 0, which max raises
    // to 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));

    StreamServer server;
    kd::Runtime rt;
    TimingSink sink;
    auto ai = std::make_shared<kd::AiManager>();
    ai->set_client(std::make_shared<const kd::AiClient>(
        kd::create_ai_client(server.url(), std::nullopt, "bench", 0.5f).value()));
    ai->set_config({"custom", server.url(), std::nullopt, "bench", 8000, 0.5f});

    std::vector<double> be_first, be_full, curl_first, curl_full;
    (void)back_end_run(*ai, rt, sink, server);  // warm-up
    (void)curl_run(server);
    // The two clients alternate within each repetition, so drift in machine load touches both
    // series alike.
    for (int i = 0; i < reps; ++i) {
        Run b = back_end_run(*ai, rt, sink, server);
        Run c = curl_run(server);
        be_first.push_back(b.first_ms);
        be_full.push_back(b.full_ms);
        curl_first.push_back(c.first_ms);
        curl_full.push_back(c.full_ms);
    }
    // Clearing and waiting here leaves no runtime work pending when the server and runtime are
    // destroyed.
    ai->clear("bench");
    rt.wait_idle();

    std::printf("ai_stream: %d runs, %d chunks per stream\n", reps, kChunks);
    std::printf("first chunk (server's first byte -> event / output):\n");
    report("back end", be_first);
    report("curl -N", curl_first);
    std::printf("full stream (server's first byte -> ai-done / end of output):\n");
    report("back end", be_full);
    report("curl -N", curl_full);
    double be = median(be_full), cu = median(curl_full);
    // Chunks divided by the median full time in seconds: a 200 ms median gives 10,000 / 0.2 =
    // 50,000.
    std::printf("events per second (back end, median): %.0f\n", kChunks / (be / 1000.0));
    // The targets only decide the printed verdict; main returns 0 either way.
    std::printf("first chunk target < 5 ms:        %s (median %.3f ms)\n",
                median(be_first) < 5.0 ? "met" : "MISSED", median(be_first));
    std::printf("full stream target <= 1.2x curl:   %s (%.2fx)\n",
                be <= 1.2 * cu ? "met" : "MISSED", be / cu);
    return 0;
}
