// The strict pull reader walked over any text; what it accepts is written again, and the
// writer's text must read back. A float the writer gives as integer digits ("100", "-0")
// reads back as an integer, so the copy is stable from the second pass on.
#include "core/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Reads one value from `r` and writes the same shape to `w`, recursing into object members and
// array elements. The first reader error is returned at once, and whatever the writer holds at
// that point is dropped by the caller.
kd::Result<void> copy_value(kd::JsonTextReader& r, kd::JsonTextWriter& w) {
    auto kind = r.peek_value();
    if (!kind) return kd::err(kind.error());
    switch (*kind) {
        case kd::JsonTextReader::ValueKind::Object: {
            if (auto ok = r.begin_object(); !ok) return ok;
            w.begin_object();
            std::string key;
            for (;;) {
                // Fills `key` with the next member name; false means the object has ended, and an
                // error means malformed text.
                auto more = r.next_key(key);
                if (!more) return kd::err(more.error());
                if (!*more) break;
                w.key(key);
                if (auto ok = copy_value(r, w); !ok) return ok;
            }
            w.end_object();
            return {};
        }
        case kd::JsonTextReader::ValueKind::Array: {
            if (auto ok = r.begin_array(); !ok) return ok;
            w.begin_array();
            for (;;) {
                auto more = r.next_element();
                if (!more) return kd::err(more.error());
                if (!*more) break;
                if (auto ok = copy_value(r, w); !ok) return ok;
            }
            w.end_array();
            return {};
        }
        case kd::JsonTextReader::ValueKind::Scalar: {
            auto s = r.read_scalar();
            if (!s) return kd::err(s.error());
            (void)s->describe();
            const auto& v = s->value;
            // A non-empty `big_integer` means a number that does not fit the 64-bit types. It is
            // written as a string, so the next pass reads it back as a string, not as a number.
            if (!s->big_integer.empty()) {
                w.string(s->big_integer);
            } else if (v.is_null()) {
                w.null();
            } else if (v.is_boolean()) {
                w.boolean(v.get<bool>());
            } else if (v.is_number_unsigned()) {
                w.unsigned_integer(v.get<std::uint64_t>());
            } else if (v.is_number_integer()) {
                w.integer(v.get<std::int64_t>());
            } else if (v.is_number_float()) {
                // Doubles are narrowed to 32 bits before writing, so the first copy may differ
                // from the input while later copies keep the same digits.
                w.float32(static_cast<float>(v.get<double>()));
            } else {
                w.string(v.get_ref<const std::string&>());
            }
            return {};
        }
    }
    return {};
}

// `finish` rejects text that carries anything after the single top-level value.
kd::Result<std::string> copy_document(std::string_view text, bool pretty) {
    kd::JsonTextReader r(text);
    kd::JsonTextWriter w(pretty);
    if (auto ok = copy_value(r, w); !ok) return kd::err(ok.error());
    if (auto ok = r.finish(); !ok) return kd::err(ok.error());
    return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // `skip_value` runs on its own reader so that it is exercised even on text that copying
        // rejects.
        kd::JsonTextReader r(text);
        (void)r.skip_value();
    }
    // The size's parity picks compact or pretty output, so both writer modes are covered.
    bool pretty = size % 2 == 0;
    auto first = copy_document(text, pretty);
    // Input the reader rejects is not a failure; only text the writer produced must be read back.
    if (!first) return 0;
    auto second = copy_document(*first, pretty);
    if (!second) std::abort();
    auto third = copy_document(*second, pretty);
    // The second copy must be a fixed point: copying it again has to give the same bytes.
    if (!third || *third != *second) std::abort();
    return 0;
}
