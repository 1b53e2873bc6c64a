// keldarion-driver: runs commands through the real dispatcher from JSON lines on stdin.
//   in:  {"id": N, "cmd": "name", "args": {...}}      ("raw": true sends a byte body instead)
//   out: {"id": N, "ok": true, "value": ...} | {"id": N, "ok": false, "error": "text"}
//        {"event": "name", "payload": ...}            (in emission order)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/app.hpp"
#include "core/json_describe.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "ssh/output_sink.hpp"
#include "ssh/ssh_manager.hpp"

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
    std::lock_guard lk(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class StdoutSink : public kd::EventSink {
  public:
    bool emit(const std::string& name, const std::string& payload_json) override {
        write_line("{\"event\":" + kd::to_compact(kd::Json(name)) + ",\"payload\":" + payload_json +
                   "}");
        return true;
    }
};

}  // namespace

int main() {
    kd::Runtime rt;
    StdoutSink sink;
    // Terminal output as base64 events, in emission order with the rest.
    kd::EventOutputSink output(sink);
    auto app = kd::assemble_app(rt, sink, output);
    if (app->store->lock_error) {
        // Another process holds the data folder: say so and write nothing.
        write_line("{\"id\":null,\"ok\":false,\"error\":" +
                   kd::to_compact(kd::Json(*app->store->lock_error)) + "}");
        std::fprintf(stderr, "%s\n", app->store->lock_error->c_str());
        std::_Exit(1);
    }
    // Tests that run the driver in a world of its own (a name server that never answers)
    // shorten the connect's limit here, as in-process tests do on the manager.
    if (const char* ms = std::getenv("KELDARION_DRIVER_CONNECT_LIMIT_MS"); ms && *ms) {
        auto limits = app->ssh->limits();
        limits.connect = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
        app->ssh->set_limits(limits);
    }
    kd::Dispatcher dispatcher(*app);
    kd::register_commands(dispatcher);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = kd::parse_json_message(line);
        kd::Json req = parsed ? std::move(*parsed) : kd::Json();
        auto raw = req.is_object() ? req.find("raw") : req.end();
        if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string() ||
            (raw != req.end() && !raw->is_boolean())) {
            write_line("{\"id\":null,\"ok\":false,\"error\":\"driver: bad request line\"}");
            continue;
        }
        kd::Json id = req.value("id", kd::Json());
        std::optional<kd::Json> args = kd::Json::object();
        if (auto a = req.find("args"); a != req.end()) args = std::move(*a);
        if (raw != req.end() && raw->get<bool>()) args.reset();
        std::string id_text = kd::to_compact(id);
        dispatcher.dispatch(
            req["cmd"].get<std::string>(), std::move(args), [id_text](kd::Result<std::string> r) {
                if (r) {
                    write_line("{\"id\":" + id_text + ",\"ok\":true,\"value\":" + *r + "}");
                } else {
                    write_line("{\"id\":" + id_text + ",\"ok\":false,\"error\":" +
                               kd::to_compact(kd::Json(r.error())) + "}");
                }
            });
    }
    rt.wait_idle();
    // Open connections are not torn down, as in the program: leave without running destructors,
    // once the data folder is let go.
    kd::FolderLock::release_all();
    std::fflush(stdout);
    std::_Exit(0);
}
