/*
 * Turns the JSON arguments of one command call into typed values, or throws an ArgError that names
 * the key. The free readers `read_string`, `read_unsigned` and `read_signed` each check a single
 * value and return a Result carrying the message. ArgReader's methods all reach the arguments
 * through `lookup`, which refuses a byte payload, a non-object body and any member holding a mark
 * left by `parse_json_message` for a repeated key. Required readers then go through `required`,
 * and each method turns a failed Result into an ArgError carrying the key. Optional readers treat
 * an absent key and an explicit null alike.
 */
#include "core/args.hpp"

namespace kd {

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return err(invalid_type_text(describe_json(v), "a string"));
    return v.get<std::string>();
}

// A non-negative number parsed from text is stored as unsigned, and a negative one as signed, so
// both branches are needed. Example: with max 0xFFFF and kind "u16", the value 70000 gives
// "invalid value: integer `70000`, expected u16".
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, const char* kind) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max)
            return err("invalid value: integer `" + std::to_string(n) + "`, expected " + kind);
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The `n < 0` test comes first because the cast alone would turn -1 into 2^64-1.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return err("invalid value: integer `" + std::to_string(n) + "`, expected " + kind);
        return static_cast<std::uint64_t>(n);
    }
    // Floats land here even when whole, so 3.0 reports an invalid type rather than an invalid
    // value.
    return err(invalid_type_text(describe_json(v), kind));
}

Result<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                 const char* kind) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // An unsigned value is compared before the cast to int64, so anything above `max` is
        // refused instead of being converted.
        if (n > static_cast<std::uint64_t>(max))
            return err("invalid value: integer `" + std::to_string(n) + "`, expected " + kind);
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < min || n > max)
            return err("invalid value: integer `" + std::to_string(n) + "`, expected " + kind);
        return n;
    }
    return err(invalid_type_text(describe_json(v), kind));
}

// Returns null only when an object body lacks the key. A byte payload or a non-object body throws
// for every key, whether the caller treats it as optional or not.
const Json* ArgReader::lookup(const char* key) const {
    if (!args_) {
        throw ArgError{key, "command " + std::string(command_) + " expected a value for key " +
                                key + " but the IPC call used a bytes payload"};
    }
    // Not an object: no key can be found in it, whether the command needs the key or not.
    if (!args_->is_object()) throw missing(key);
    auto it = args_->find(key);
    if (it == args_->end()) return nullptr;
    // `repeated_key_in` searches the whole member value, so a key repeated in any object nested
    // under this member also refuses it.
    if (auto repeated = repeated_key_in(*it))
        throw ArgError{key, "duplicate field `" + *repeated + "`"};
    return &*it;
}

ArgError ArgReader::missing(const char* key) const {
    return ArgError{key, "command " + std::string(command_) + " missing required key " + key};
}

const Json& ArgReader::required(const char* key) const {
    const Json* v = lookup(key);
    if (!v) throw missing(key);
    return *v;
}

std::string ArgReader::text(const char* key) const {
    auto r = read_string(required(key));
    if (!r) throw ArgError{key, r.error()};
    return std::move(*r);
}

std::optional<std::string> ArgReader::opt_text(const char* key) const {
    const Json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read_string(*v);
    if (!r) throw ArgError{key, r.error()};
    return std::move(*r);
}

std::optional<bool> ArgReader::opt_boolean(const char* key) const {
    const Json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    // The key is known to be present and non-null here, so `boolean` repeats the lookup and can
    // only fail on type.
    return boolean(key);
}

bool ArgReader::boolean(const char* key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) throw ArgError{key, invalid_type_text(describe_json(v), "a boolean")};
    return v.get<bool>();
}

std::uint16_t ArgReader::u16(const char* key) const {
    auto r = read_unsigned(required(key), 0xFFFF, "u16");
    if (!r) throw ArgError{key, r.error()};
    // `read_unsigned` has already bounded the value to 0xFFFF, so the narrowing keeps it whole.
    return static_cast<std::uint16_t>(*r);
}

std::uint32_t ArgReader::u32(const char* key) const {
    auto r = read_unsigned(required(key), 0xFFFFFFFFu, "u32");
    if (!r) throw ArgError{key, r.error()};
    return static_cast<std::uint32_t>(*r);
}

double ArgReader::number(const char* key) const {
    const Json& v = required(key);
    // `is_number` also accepts integers, which `get<double>` converts; only non-numbers fail.
    if (!v.is_number()) throw ArgError{key, invalid_type_text(describe_json(v), "f64")};
    return v.get<double>();
}

}  // namespace kd
