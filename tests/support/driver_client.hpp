#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kdtest {

using Json = nlohmann::json;

// Runs keldarion-driver as a child process with its own $HOME and talks JSON lines to it.
class DriverClient {
  public:
    // `wrapper`: a program and its arguments that run the driver (found on $PATH; e.g. as
    // another user).
    explicit DriverClient(const std::filesystem::path& home,
                          std::map<std::string, std::string> extra_env = {},
                          std::vector<std::string> wrapper = {});
    ~DriverClient();
    DriverClient(const DriverClient&) = delete;
    DriverClient& operator=(const DriverClient&) = delete;

    // Sends one command and returns its id; the answer comes through `wait_reply`.
    int send(const std::string& cmd, const Json& args = Json::object());
    void send_line(const std::string& line);
    // The answer line of call `id`: {"id":..,"ok":..,"value"|"error":..}.
    Json wait_reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // send + wait_reply.
    Json call(const std::string& cmd, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The first event (not yet taken) whose name matches; nullopt on timeout.
    std::optional<Json> wait_event(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<Json> wait_event(const std::string& name,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every event seen so far (taken or not), in order.
    std::vector<Json> events() const;
    // The driver's process id (to look at its /proc entries).
    int pid() const { return pid_; }
    // Closes stdin and waits for the driver to exit; returns its exit status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    void reader_loop();

    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int next_id_ = 1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Json> replies_;
    std::vector<Json> all_events_;
    std::deque<Json> pending_events_;
    bool eof_ = false;
};

// The terminal output of `tab` until it holds `needle`, the tab closes, or 15 s pass without
// output: the whole text seen.
std::string terminal_until(DriverClient& d, const std::string& tab, const std::string& needle);

// Convenience for assertions: the value of an ok reply, or the error text of a failed one.
inline std::string error_of(const Json& reply) {
    return reply.value("ok", false) ? std::string()
                                    : reply.value("error", std::string("<no error>"));
}

}  // namespace kdtest
