#include "dispatch/dispatch.hpp"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

namespace kd {

Dispatcher::Dispatcher(AppState& app, Runtime& rt) : app_(app), rt_(rt) {}

void Dispatcher::add(std::span<const CommandDef> defs) {
    for (const auto& def : defs) {
        // The second of two commands with one name could never be reached.
        if (find(def.name))
            throw std::logic_error("command registered twice: " + std::string(def.name));
        if (def.order.arg && !def.order.queue)
            throw std::logic_error("order key without its queue: " + std::string(def.name));
        table_.push_back(def);
    }
}

std::vector<std::string_view> Dispatcher::names() const {
    std::vector<std::string_view> out;
    out.reserve(table_.size());
    for (const auto& def : table_) out.push_back(def.name);
    return out;
}

const CommandDef* Dispatcher::find(std::string_view name) const {
    for (const auto& def : table_) {
        if (def.name.size() == name.size() && def.name == name) return &def;
    }
    return nullptr;
}

void Dispatcher::run(const CommandDef& def, const std::optional<Json>& args,
                     std::shared_ptr<void> receipt, const Responder& respond) {
    Result<std::string> out;
    try {
        ArgReader reader(def.name, args ? &*args : nullptr);
        CommandContext ctx{app_, reader, std::move(receipt)};
        out = def.fn(ctx);
    } catch (const ArgError& e) {
        out = err("invalid args `" + e.key + "` for command `" + std::string(def.name) +
                  "`: " + e.cause);
    } catch (const std::exception& e) {
        out = err(std::string("internal error: ") + e.what());
    }
    respond(std::move(out));
}

bool Dispatcher::invoke_handler(std::string_view name, std::optional<Json> args,
                                Responder& respond) {
    const CommandDef* def = find(name);
    if (!def) return false;
    std::string order;
    if (def->order.queue && !def->order.arg) {
        order = def->order.queue;
    } else if (def->order.arg && args && args->is_object()) {
        auto it = args->find(def->order.arg);
        if (it != args->end() && it->is_string())
            order = std::string(def->order.queue) + ":" + it->get<std::string>();
    }
    std::shared_ptr<void> receipt;
    if (def->receive) {
        try {
            receipt = def->receive(app_, args);
        } catch (const std::exception&) {
            // The body reads the same arguments and reports what is wrong with them.
        }
    }
    auto task = [this, def, args = std::move(args), receipt = std::move(receipt),
                 respond = std::move(respond)]() mutable {
        run(*def, args, std::move(receipt), respond);
    };
    if (order.empty()) {
        rt_.spawn(def->lane, std::move(task));
    } else if (def->lane == Lane::Short) {
        rt_.spawn_ordered(order, std::move(task));
    } else {
        rt_.spawn_serial(def->lane, order, std::move(task));
    }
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
    dispatch(name, args, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    return fut.get();
}

}  // namespace kd
