#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/app.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "support/temp_dir.hpp"

namespace kdtest {

class NullSink : public kd::EventSink {
  public:
    bool emit(const std::string&, const std::string&) override { return true; }
};

// Every command, in-process, over one data folder; the store's clock is `now`, which only
// the test moves.
struct InProcessApp {
    kd::Runtime rt;
    NullSink sink;
    std::unique_ptr<kd::AppState> app;
    kd::Dispatcher d;
    kd::SessionStore& store;
    kd::SteadyTime now = std::chrono::steady_clock::now();

    explicit InProcessApp(const std::filesystem::path& data_dir);
    // Tasks still finishing (a cancelled connect that already answered) go before the states
    // they use.
    ~InProcessApp() { rt.wait_idle(); }
    InProcessApp(const InProcessApp&) = delete;
    InProcessApp& operator=(const InProcessApp&) = delete;
    // The value as JSON text, or "ERR: " and the error text.
    std::string call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
};

struct FreshHome {
    TempDir home;
    std::filesystem::path dir = home / ".keldarion";
};

// An InProcessApp over the data folder of a fresh home, to derive test fixtures from.
struct AppInFreshHome : FreshHome, InProcessApp {
    AppInFreshHome() : InProcessApp(dir) {}
};

// The file's bytes; "" when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// Replaces the file with `text`, making its folder first.
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace kdtest
