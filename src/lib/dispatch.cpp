/*
 * Routes named calls to command bodies. The table filled by add is searched by exact name, and
 * each hit runs as a runtime task whose result, or thrown error, reaches the responder once. Calls
 * that share an order key's text queue on one ordered lane, and call blocks on a promise for a
 * synchronous answer.
 */
#include "lib/dispatch.hpp"

#include <exception>
#include <future>
#include <memory>

#include "core/runtime.hpp"
#include "lib/app.hpp"

namespace kd {

std::string json_text(const std::string& s) { return to_compact(Json(s)); }

Dispatcher::Dispatcher(AppState& app) : app_(app) {}

void Dispatcher::add(std::span<const CommandDef> defs) { table_.insert(table_.end(), defs.begin(), defs.end()); }

const CommandDef* Dispatcher::find(std::string_view name) const {
    for (const auto& def : table_) {
        if (def.name.size() == name.size() && def.name == name) return &def;
    }
    return nullptr;
}

void Dispatcher::run(const CommandDef& def, const std::optional<Json>& args, const Responder& respond) {
    Result<std::string> out;
    try {
        // The reader is built inside the try, so an ArgError from a missing or ill-typed key
        // becomes the invalid-args text naming that key and command.
        ArgReader reader(def.name, args ? &*args : nullptr);
        CommandContext ctx{app_, reader};
        out = def.fn(ctx);
    } catch (const ArgError& e) {
        out = err("invalid args `" + e.key + "` for command `" + std::string(def.name) + "`: " + e.cause);
    } catch (const std::exception& e) {
        out = err(std::string("internal error: ") + e.what());
    }
    respond(std::move(out));
}

bool Dispatcher::invoke_handler(std::string_view name, std::optional<Json> args, Responder& respond) {
    const CommandDef* def = find(name);
    if (!def) return false;
    std::string order;
    // Only a string under the order key picks a lane: for key "tab_id" with value "t1" the lane is
    // "input:t1". A missing key, a non-string value or a raw byte body runs unordered.
    if (def->order_key && args && args->is_object()) {
        auto it = args->find(def->order_key);
        if (it != args->end() && it->is_string()) order = "input:" + it->get<std::string>();
    }
    // The task takes its own arguments and the responder moved out of the caller's, because
    // invoke_handler returns before the task runs.
    auto task = [this, def, args = std::move(args), respond = std::move(respond)]() {
        run(*def, args, respond);
    };
    if (!order.empty()) {
        app_.rt.spawn_ordered(order, std::move(task));
        return true;
    }
    app_.rt.spawn(std::move(task));
    return true;
}

void Dispatcher::dispatch(std::string_view name, std::optional<Json> args, Responder respond) {
    if (!invoke_handler(name, std::move(args), respond)) {
        respond(err("Command " + std::string(name) + " not found"));
    }
}

Result<std::string> Dispatcher::call(std::string_view name, const Json& args) {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    // On a miss, dispatch answers inline through this same responder, so fut.get returns in either
    // case.
    dispatch(name, args, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    return fut.get();
}

}  // namespace kd
