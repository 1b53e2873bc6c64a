#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/result.hpp"

namespace kd {

struct AppState;

struct CommandContext {
    AppState& app;
    const ArgReader& args;
};

// A command body. It reads all its arguments first, in the command table's order, then
// works; it returns the value as compact JSON text or the user-facing error text.
using CommandFn = Result<std::string> (*)(CommandContext&);

struct CommandDef {
    std::string_view name;
    CommandFn fn;
    // When set, calls whose argument under this key is the same text run one after another in
    // call order (keystrokes and resizes of one tab must not be reordered).
    const char* order_key = nullptr;
};

inline std::string json_null() { return "null"; }
inline std::string json_bool(bool b) { return b ? "true" : "false"; }
std::string json_text(const std::string& s);

// Answers a call exactly once: a value as compact JSON text, or an error text.
using Responder = std::function<void(Result<std::string>)>;

class Dispatcher {
public:
    explicit Dispatcher(AppState& app);

    void add(std::span<const CommandDef> defs);

    // The dispatcher proper: matches the name exactly and starts the command as its own task.
    // `args` is empty when the call carried a raw byte body. Returns false on a miss, leaving
    // `respond` unused.
    bool invoke_handler(std::string_view name, std::optional<Json> args, Responder& respond);

    // The IPC layer's side: a miss is answered "Command {} not found".
    void dispatch(std::string_view name, std::optional<Json> args, Responder respond);

    // Runs a call to completion on the calling thread (tests).
    Result<std::string> call(std::string_view name, const Json& args);

private:
    const CommandDef* find(std::string_view name) const;
    void run(const CommandDef& def, const std::optional<Json>& args, const Responder& respond);

    AppState& app_;
    std::vector<CommandDef> table_;
};

}  // namespace kd
