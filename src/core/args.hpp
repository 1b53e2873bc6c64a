#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_describe.hpp"
#include "core/result.hpp"

namespace kd {

// A command argument that is missing or malformed. The dispatcher turns it into
// "invalid args `{key}` for command `{command}`: {cause}" before the body has changed anything.
struct ArgError {
    std::string key;
    std::string cause;
};

// Reads the JSON arguments of one call. Each reader throws ArgError; callers read their
// arguments in the command table's order so the first bad one is the one reported.
class ArgReader {
  public:
    // `args` is null when the call carried a raw byte body instead of a JSON object.
    ArgReader(std::string_view command, const Json* args) : command_(command), args_(args) {}

    std::string text(const char* key) const;
    std::optional<std::string> opt_text(const char* key) const;
    bool boolean(const char* key) const;
    // Absent or null: none.
    std::optional<bool> opt_boolean(const char* key) const;
    std::uint16_t u16(const char* key) const;
    std::uint32_t u32(const char* key) const;
    double number(const char* key) const;

    // A record argument, read by the record's reader from an already parsed value.
    template <class F>
    auto record(const char* key, F&& read) const {
        const Json& v = required(key);
        auto r = read(v);
        if (!r) throw ArgError{key, r.error()};
        return std::move(*r);
    }

    // The raw value under `key` (must be present).
    const Json& required(const char* key) const;
    std::string_view command() const { return command_; }

  private:
    const Json* lookup(const char* key) const;
    ArgError missing(const char* key) const;

    std::string_view command_;
    const Json* args_;
};

// Reads an unsigned integer of at most `max`, with the reader's messages naming `kind`
// ("u16", "u32"). Shared with the record readers.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, const char* kind);
Result<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                 const char* kind);
Result<std::string> read_string(const Json& v);

}  // namespace kd
