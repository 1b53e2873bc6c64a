#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

// Writes JSON text in the compact form or the pretty form (two spaces per level, ": "
// between key and value, empty containers as [] and {}, no final line break). Texts are
// escaped minimally: `"`, `\` and U+0000-U+001F only; bytes that are not UTF-8 are
// written as U+FFFD so the output always reads back.
class JsonTextWriter {
  public:
    explicit JsonTextWriter(bool pretty) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    void opt_string(const std::optional<std::string>& s);
    void null();
    void boolean(bool b);
    void integer(std::int64_t n);
    void unsigned_integer(std::uint64_t n);
    // The shortest text that reads back as the same 32-bit value; null when not finite.
    void float32(float f);

    // A key and its value at once.
    void string_member(std::string_view k, std::string_view v) { key(k), string(v); }
    void opt_string_member(std::string_view k, const std::optional<std::string>& v) {
        key(k), opt_string(v);
    }
    void integer_member(std::string_view k, std::int64_t n) { key(k), integer(n); }
    void unsigned_member(std::string_view k, std::uint64_t n) { key(k), unsigned_integer(n); }
    void float32_member(std::string_view k, float f) { key(k), float32(f); }

    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }

  private:
    void open(char c);
    void close(char c);
    void before_value();
    void newline_indent(std::size_t level);
    void quoted(std::string_view s);

    bool pretty_;
    bool after_key_ = false;
    std::vector<std::size_t> counts_;  // items written per open container
    std::string out_;
};

}  // namespace kd
