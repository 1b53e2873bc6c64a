#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace kd {

// The application's state, defined by the command layer above; the dispatcher only hands it on.
struct AppState;

struct CommandContext {
    AppState& app;
    const ArgReader& args;
    // What the command's `receive` gave when the call arrived; null without one.
    std::shared_ptr<void> receipt = nullptr;
};

// Runs on the dispatching thread as the call arrives, before its task is queued, so that a call
// that arrives after it (closing the tab a connect is for) finds what it recorded. It must not
// wait; its result reaches the body as `CommandContext::receipt`.
using ReceiveFn = std::shared_ptr<void> (*)(AppState&, const std::optional<Json>& args);

// A command body. It reads all its arguments first, in the command table's order, then
// works; it returns the value as compact JSON text or the user-facing error text.
using CommandFn = Result<std::string> (*)(CommandContext&);

// Calls whose argument `arg` is the same text run one after another, in call order, on the
// queue named `queue` (keystrokes and resizes of one tab share "input" and must not be
// reordered). Without `arg` all calls share the one queue. Commands on different queues
// never wait for each other. On the short lane
// each queue has a runner of its own, for the echo's sake; on the other lanes a queue waiting
// for its turn holds no worker (a tab's remote tools, which run one at a time anyway), and
// `at_once` lets that many of its calls run side by side, started in call order.
struct OrderKey {
    const char* arg = nullptr;
    const char* queue = nullptr;
    std::size_t at_once = 1;
};

// Looks at a call on the caller's thread before any task is made for it: an answer ends the
// call there (a keystroke for a tab that has no connection needs no thread to be refused);
// nullopt lets it run as usual. It must not wait: it runs on the thread that reads the calls.
using AdmitFn = std::optional<Result<std::string>> (*)(CommandContext&);

struct CommandDef {
    std::string_view name;
    CommandFn fn;
    OrderKey order{};
    // Commands that can wait long (for a server, a user's answer, a whole file) name the
    // lane of their kind, so that they never hold the workers of short commands.
    Lane lane = Lane::Short;
    ReceiveFn receive = nullptr;
    AdmitFn admit = nullptr;
};

// Answers a call exactly once: a value as compact JSON text, or an error text.
using Responder = std::function<void(Result<std::string>)>;

class Dispatcher {
  public:
    // `app.rt` is the pool the commands run on.
    template <class App>
    requires std::same_as<App, AppState>
    explicit Dispatcher(App& app) : Dispatcher(app, app.rt) {}
    Dispatcher(AppState& app, Runtime& rt);

    // Start-up only. A name already in the table is a bug: std::logic_error.
    void add(std::span<const CommandDef> defs);
    // The registered names, in registration order.
    std::vector<std::string_view> names() const;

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
    void run(const CommandDef& def, const std::optional<Json>& args, std::shared_ptr<void> receipt,
             const Responder& respond);
    // Runs `def.admit` on the caller's thread; nullopt when the call goes on to a task.
    std::optional<Result<std::string>> admit(const CommandDef& def,
                                             const std::optional<Json>& args);

    AppState& app_;
    Runtime& rt_;
    std::vector<CommandDef> table_;
};

}  // namespace kd
