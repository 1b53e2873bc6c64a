/*
 * Reads one record, laid out by a RecordSpec, either from the pull reader or from an already
 * parsed Json value; the record may be an object keyed by field names or aliases, or an array of
 * members in field order. Both overloads map a key to a field index with field_index and pass each
 * matched member to the caller's callback, which fills the record. Fields never reached keep their
 * defaults unless the spec marks them required. The text overload adds the reader's place to its
 * messages and refuses duplicate keys; the value overload adds no place.
 */
#include "core/json_records.hpp"

#include <algorithm>

namespace kd {

namespace {

// A linear search over the fields; it returns fields.size() when nothing matches, and callers
// treat that as an unknown key. The empty-alias test keeps an empty key from matching every field
// that has no alias.
std::size_t field_index(const RecordSpec& layout, std::string_view key) {
    for (std::size_t i = 0; i < layout.fields.size(); ++i)
        if (layout.fields[i].key == key ||
            (!layout.fields[i].alias.empty() && layout.fields[i].alias == key))
            return i;
    return layout.fields.size();
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

// For example, invalid_length(3, "struct Session with 8 elements") gives "invalid length 3,
// expected struct Session with 8 elements".
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace

Result<void> read_record(JsonTextReader& r, const RecordSpec& layout,
                         const TextMemberReader& member) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    const std::size_t nf = layout.fields.size();
    if (*k == JsonTextReader::ValueKind::Object) {
        if (auto b = r.begin_object(); !b) return b;
        std::vector<bool> seen(nf, false);
        std::string key;
        for (;;) {
            auto more = r.next_key(key);
            if (!more) return err(more.error());
            if (!*more) break;
            std::size_t i = field_index(layout, key);
            if (i == nf) {
                // Unknown keys are still syntax-checked by skip_value, so a fault inside their
                // value is reported in document order.
                if (auto s = r.skip_value(); !s) return s;
                continue;
            }
            // A key and its alias both present count as a duplicate, and the message names the
            // primary key. It is placed after the key's colon.
            if (seen[i])
                return err(
                    r.located("duplicate field `" + std::string(layout.fields[i].key) + "`"));
            seen[i] = true;
            if (auto m = member(r, i); !m) return m;
        }
        // This runs only after `}` is consumed, so a missing-field message is placed just past the
        // closing brace.
        for (std::size_t i = 0; i < nf; ++i)
            if (!seen[i] && layout.fields[i].required_in_object)
                return err(r.located(missing_field(layout.fields[i].key)));
        return {};
    }
    if (*k == JsonTextReader::ValueKind::Array) {
        if (auto b = r.begin_array(); !b) return b;
        for (std::size_t i = 0; i < nf; ++i) {
            auto more = r.next_element();
            if (!more) return err(more.error());
            if (!*more) {
                // With eight fields that are all required, `[a,b,c]` ends at i = 3 and yields
                // "invalid length 3, expected …".
                for (std::size_t j = i; j < nf; ++j)
                    if (layout.fields[j].required_in_array)
                        return err(r.located(invalid_length(j, layout.with_elements)));
                return {};
            }
            if (auto m = member(r, i); !m) return m;
        }
        // Once every field has been read, the next call must see `]`. A ninth element gives
        // "trailing characters" placed at that element's first byte.
        auto more = r.next_element();
        if (!more) return err(more.error());
        if (*more) return err(r.located_next("trailing characters"));
        return {};
    }
    return invalid_type_here(r, layout.name);
}

Result<void> read_record(const Json& v, const RecordSpec& layout, const ValueMemberReader& member) {
    const std::size_t nf = layout.fields.size();
    if (v.is_object()) {
        std::vector<bool> seen(nf, false);
        // The object's keys are held sorted, so this visits them in ascending byte order.
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::size_t i = field_index(layout, it.key());
            if (i == nf) continue;
            seen[i] = true;
            // A member that fails stops the walk, so members in later keys are left at their
            // defaults.
            if (auto m = member(it.value(), i); !m) return m;
        }
        for (std::size_t i = 0; i < nf; ++i)
            if (!seen[i] && layout.fields[i].required_in_object)
                return err(missing_field(layout.fields[i].key));
        return {};
    }
    if (v.is_array()) {
        const std::size_t n = v.size();
        // Every available element is passed to the callback before the length checks run, so a
        // surplus element is refused only after all nf members were filled.
        for (std::size_t i = 0; i < std::min(n, nf); ++i)
            if (auto m = member(v[i], i); !m) return m;
        for (std::size_t j = n; j < nf; ++j)
            if (layout.fields[j].required_in_array)
                return err(invalid_length(j, layout.with_elements));
        if (n > nf) return err(invalid_length(n, "fewer elements in array"));
        return {};
    }
    return err(invalid_type_text(describe_json(v), layout.name));
}

}  // namespace kd
