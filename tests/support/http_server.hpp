#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kdtest {

// One piece of an answer body, sent after a pause.
struct HttpChunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

// What the server answers to one request.
struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<HttpChunk> chunks;
    // Without a length the body ends when the connection closes (how an event stream ends).
    bool with_length = true;
    // Read the request and never answer (until the server stops).
    bool silent = false;
    // Answer only after a call of release() (one release per held answer).
    bool hold = false;
};

// A JSON body as one piece.
HttpResponse json_response(int status, const std::string& reason, const nlohmann::json& body);
// A server-sent event stream: each entry is sent as "data: {entry}\n\n" after `gap`.
HttpResponse sse_response(const std::vector<std::string>& data, std::chrono::milliseconds gap = {});

// The script's JSON form (used by the stand-alone server): {"status", "reason", "headers":
// {name: value}, "chunks": [{"data", "delay_ms"}], "body" (one chunk), "sse": [data...],
// "gap_ms", "with_length", "silent", "hold"}.
HttpResponse response_from_json(const nlohmann::json& j);

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    nlohmann::json to_json() const;
};

// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port). Each request takes the next
// response of the script; the last one repeats. One connection per request.
class ScriptedHttpServer {
  public:
    explicit ScriptedHttpServer(std::vector<HttpResponse> script);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The requests received so far, in order.
    std::vector<HttpRequest> requests() const;
    // Waits until `n` requests have arrived; false on timeout.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout);
    // Called with each request as it arrives (from the server's threads).
    void on_request(std::function<void(const HttpRequest&)> fn);
    // Lets the next held answer go.
    void release();
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    bool pause(std::chrono::milliseconds d);  // false when stopping

    std::vector<HttpResponse> script_;
    std::size_t next_ = 0;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HttpRequest> requests_;
    std::function<void(const HttpRequest&)> on_request_;
    std::size_t releases_ = 0;
    bool stopped_ = false;
};

}  // namespace kdtest
