/*
 * Keeps the command table and turns each incoming call into a task on the runtime. A call is
 * looked up by exact name and its order key is built from the definition and arguments. Then the
 * optional admit hook may answer it on the caller's thread, the optional receive hook records what
 * later calls must see, and the body runs on its lane as a plain, ordered or serial task. run
 * turns exceptions into answers so every started call is answered, and cut_echoes shortens long
 * argument texts that an error repeats.
 */
#include "dispatch/dispatch.hpp"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kd {

Dispatcher::Dispatcher(AppState& app, Runtime& rt) : app_(app), rt_(rt) {}

// Refuses bad definitions at registration, so dispatch never meets them: a duplicate name, an arg
// with no queue, and an at_once other than 1 where calls cannot run side by side.
void Dispatcher::add(std::span<const CommandDef> defs) {
    for (const auto& def : defs) {
        // The second of two commands with one name could never be reached.
        if (find(def.name))
            throw std::logic_error("command registered twice: " + std::string(def.name));
        if (def.order.arg && !def.order.queue)
            throw std::logic_error("order key without its queue: " + std::string(def.name));
        // The short lane's queues have one runner each.
        if (def.order.at_once != 1 && (def.lane == Lane::Short || !def.order.queue))
            throw std::logic_error("side-by-side order key on a one-runner queue: " +
                                   std::string(def.name));
        table_.push_back(def);
    }
}

std::vector<std::string_view> Dispatcher::names() const {
    std::vector<std::string_view> out;
    out.reserve(table_.size());
    for (const auto& def : table_) out.push_back(def.name);
    return out;
}

// Linear scan in registration order; add refuses duplicates, so at most one entry can match.
const CommandDef* Dispatcher::find(std::string_view name) const {
    for (const auto& def : table_) {
        if (def.name.size() == name.size() && def.name == name) return &def;
    }
    return nullptr;
}

namespace {

// Longer than any tab id, path or name a call carries in earnest.
constexpr std::size_t kEchoedArgumentMax = 4096;

// Collects pointers into v, so they are valid only while the arguments live; recursion stops at
// depth 8, leaving longer texts nested deeper as they are.
void long_texts(const Json& v, std::vector<const std::string*>& out, int depth = 0) {
    if (v.is_string()) {
        if (v.get_ref<const std::string&>().size() > kEchoedArgumentMax)
            out.push_back(&v.get_ref<const std::string&>());
    } else if ((v.is_object() || v.is_array()) && depth < 8) {
        for (const auto& item : v) long_texts(item, out, depth + 1);
    }
}

// An error that echoes an argument shows only the argument's start: a 10 MB tab id must not
// come back as a 10 MB error.
Result<std::string> cut_echoes(Result<std::string> out, const std::optional<Json>& args) {
    // Only errors are rewritten; a success, or a call without JSON arguments, passes through as it
    // is.
    if (out || !args) return out;
    std::vector<const std::string*> texts;
    long_texts(*args, texts);
    if (texts.empty()) return out;
    std::string text = std::move(out.error());
    for (const std::string* arg : texts) {
        // Every occurrence becomes the excerpt and the search resumes just past the inserted
        // excerpt, so a 10000-byte id repeated twice in an error is shortened in both places.
        const std::string excerpt = message_excerpt(*arg);
        for (auto at = text.find(*arg); at != std::string::npos;
             at = text.find(*arg, at + excerpt.size()))
            text.replace(at, arg->size(), excerpt);
    }
    return err(std::move(text));
}

// The text names both the failing argument key and the command.
Result<std::string> arg_error(const CommandDef& def, const ArgError& e) {
    return err("invalid args `" + e.key + "` for command `" + std::string(def.name) +
               "`: " + e.cause);
}

}  // namespace

// Anything the body throws becomes an answer, so respond is called once whatever happens: an
// ArgError keeps its key and cause, any other exception becomes an internal error.
void Dispatcher::run(const CommandDef& def, const std::optional<Json>& args,
                     std::shared_ptr<void> receipt, const Responder& respond) {
    Result<std::string> out;
    try {
        ArgReader reader(def.name, args ? &*args : nullptr);
        CommandContext ctx{app_, reader, std::move(receipt)};
        out = def.fn(ctx);
    } catch (const ArgError& e) {
        out = arg_error(def, e);
    } catch (const std::exception& e) {
        out = err(std::string("internal error: ") + e.what());
    }
    respond(cut_echoes(std::move(out), args));
}

// admit gets a context with no receipt, since receive has not run yet.
std::optional<Result<std::string>> Dispatcher::admit(const CommandDef& def,
                                                     const std::optional<Json>& args) {
    if (!def.admit) return std::nullopt;
    try {
        ArgReader reader(def.name, args ? &*args : nullptr);
        CommandContext ctx{app_, reader};
        return def.admit(ctx);
    } catch (const ArgError& e) {
        // The body reads its arguments in the same order and would answer the same.
        return arg_error(def, e);
    } catch (const std::exception&) {
        return std::nullopt;  // the task finds out for itself
    }
}

bool Dispatcher::invoke_handler(std::string_view name, std::optional<Json> args,
                                Responder& respond) {
    const CommandDef* def = find(name);
    if (!def) return false;
    // order stays empty when the command has no queue, or when its argument is missing or not a
    // string; such calls run unordered. A queue "input" keyed by an argument whose value is "t1"
    // gives "input:t1".
    std::string order;
    if (def->order.queue && !def->order.arg) {
        order = def->order.queue;
    } else if (def->order.arg && args && args->is_object()) {
        auto it = args->find(def->order.arg);
        if (it != args->end() && it->is_string())
            order = std::string(def->order.queue) + ":" + it->get<std::string>();
    }
    // admit runs before receive, so a call answered here records nothing.
    if (auto answer = admit(*def, args)) {
        respond(cut_echoes(std::move(*answer), args));
        return true;
    }
    std::shared_ptr<void> receipt;
    // A throwing receive leaves the receipt null and the call still goes ahead.
    if (def->receive) {
        try {
            receipt = def->receive(app_, args);
        } catch (const std::exception&) {
            // The body reads the same arguments and reports what is wrong with them.
        }
    }
    // Kept here too: a task that cannot be started answers through it.
    auto shared = std::make_shared<Responder>(std::move(respond));
    // The task takes the arguments and the receipt by move and shares the responder with the error
    // path below.
    auto task = [this, def, args = std::move(args), receipt = std::move(receipt),
                 shared]() mutable { run(*def, args, std::move(receipt), *shared); };
    try {
        if (order.empty()) {
            // No order: any worker of the lane. The short lane with an order uses that queue's own
            // runner; other lanes use serial queues allowing at_once calls side by side.
            rt_.spawn(def->lane, std::move(task));
        } else if (def->lane == Lane::Short) {
            rt_.spawn_ordered(order, std::move(task));
        } else {
            rt_.spawn_serial(def->lane, order, std::move(task), def->order.at_once);
        }
    } catch (const std::system_error& e) {
        (*shared)(err("Could not start `" + std::string(def->name) +
                      "`: the system refused a new thread (" + e.code().message() + ")"));
    }
    // True even when the task could not start, because that case was already answered through
    // shared.
    return true;
}

void Dispatcher::dispatch(std::string_view name, std::optional<Json> args, Responder respond) {
    if (!invoke_handler(name, std::move(args), respond)) {
        respond(err("Command " + std::string(name) + " not found"));
    }
}

Result<std::string> Dispatcher::call(std::string_view name, const Json& args) {
    // The promise is shared so the responder copy held by the task keeps it alive; set_value runs
    // once because each call is answered once.
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    dispatch(name, args, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    return fut.get();
}

}  // namespace kd
