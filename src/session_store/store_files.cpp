// "master.json" and "credentials.json", read and written with the same strict JSON text
// reader and writer as the record files, so their messages match ("missing field `salt` at
// line 4 column 1").
#include "core/json_text.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

// read_master_member maps member index 0 to salt, 1 to verification_token, 2 to kdf_version and
// any other index to hint, which is the order of these entries.
constexpr FieldSpec kMasterFields[] = {
    {"salt"},
    {"verification_token", true, true, "verification_hash"},
    {"kdf_version", false, false},
    {"hint", false, false},
};
constexpr RecordSpec kMasterShape{"struct MasterFile", "struct MasterFile with 4 elements",
                                  kMasterFields};

constexpr FieldSpec kCredentialsFields[] = {{"passwords"}};
constexpr RecordSpec kCredentialsShape{"struct CredentialsFile",
                                       "struct CredentialsFile with 1 element", kCredentialsFields};

// out is assigned only on success, so it keeps its earlier value when r holds an error.
template <class T>
Result<void> assign(Result<T>&& r, T& out) {
    if (!r) return err(r.error());
    out = std::move(*r);
    return {};
}

Result<void> read_master_member(JsonTextReader& r, MasterFile& m, std::size_t i) {
    switch (i) {
        case 0:
            return assign(read_text_value(r), m.salt);
        case 1:
            return assign(read_text_value(r), m.verification_token);
        case 2: {
            // The bound keeps the cast below lossless: 4294967295 is accepted, while 4294967296 is
            // rejected with the "u32" label.
            auto v = read_unsigned_value(r, 0xFFFFFFFFu, "u32");
            if (!v) return err(v.error());
            m.kdf_version = static_cast<std::uint32_t>(*v);
            return {};
        }
        default:
            return assign(read_opt_text_value(r), m.hint);
    }
}

// A repeated session id: the later token wins.
Result<void> read_password_map(JsonTextReader& r, CredentialMap& out) {
    // Peeking first means a non-object value is reported as "a map" type error rather than by
    // begin_object.
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k != JsonTextReader::ValueKind::Object) return invalid_type_here(r, "a map");
    if (auto b = r.begin_object(); !b) return b;
    // Clearing makes the result hold only the entries of this object.
    out.clear();
    std::string key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return err(more.error());
        // next_key answering false marks the end of the object, which ends the read with success.
        if (!*more) return {};
        auto v = read_text_value(r);
        if (!v) return err(v.error());
        out[key] = std::move(*v);
    }
}

// A whole document holding one record.
template <class T, class Member>
Result<T> document(std::string_view text, const RecordSpec& shape, Member member) {
    JsonTextReader r(text);
    // out starts value-initialised, and the index callback writes each member into it.
    T out{};
    auto read = read_record(r, shape,
                            [&](JsonTextReader& rr, std::size_t i) { return member(rr, out, i); });
    if (!read) return err(read.error());
    // The record alone is not enough: r.finish must also succeed before out is returned.
    if (auto f = r.finish(); !f) return err(f.error());
    return out;
}

}  // namespace

// The members are written in the order salt, verification_token, kdf_version, hint. The hint key
// is written only when a hint is set.
std::string to_json_pretty(const MasterFile& m) {
    JsonTextWriter w(true);
    w.begin_object();
    w.string_member("salt", m.salt);
    w.string_member("verification_token", m.verification_token);
    w.unsigned_member("kdf_version", m.kdf_version);
    if (m.hint) w.string_member("hint", *m.hint);
    w.end_object();
    return w.take();
}

// The credentials are nested under "passwords" as one string member per credential name, in the
// map's iteration order.
std::string credentials_to_json_pretty(const CredentialMap& passwords) {
    JsonTextWriter w(true);
    w.begin_object();
    w.key("passwords");
    w.begin_object();
    for (const auto& [name, token] : passwords) w.string_member(name, token);
    w.end_object();
    w.end_object();
    return w.take();
}

Result<MasterFile> master_file_from_text(std::string_view text) {
    return document<MasterFile>(text, kMasterShape, read_master_member);
}

Result<CredentialMap> credentials_from_text(std::string_view text) {
    // The index is ignored because this shape has a single field.
    return document<CredentialMap>(
        text, kCredentialsShape,
        [](JsonTextReader& r, CredentialMap& m, std::size_t) { return read_password_map(r, m); });
}

}  // namespace kd
