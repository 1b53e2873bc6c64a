/*
 * Turns a NativeExportFile into JSON text and back, merges one into the app's data, and runs
 * export and import against an unlocked store. Export re-encrypts every stored credential from the
 * vault key to a key derived from the export password and a fresh salt. Import goes the other way:
 * it decrypts what opens under the file's salt and password, re-encrypts that under the vault key,
 * merges sessions, folders and commands, and commits the data and passwords as one change. The
 * counts it returns are read from the store after the commit.
 */
#include "session_store/native_export.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/base64.hpp"
#include "core/json_text.hpp"
#include "core/uuid.hpp"
#include "crypto/crypto.hpp"
#include "session_store/sessions.hpp"

namespace kd {

// ---- writing ----

std::string native_file_to_text(const NativeExportFile& f) {
    // Writes {"salt", "data": {version, sessions, folders, credentials, saved_commands}}, the same
    // order that kWrapperFields and kBodyFields list.
    JsonTextWriter w(true);
    w.begin_object();
    w.string_member("salt", f.salt);
    w.key("data");
    w.begin_object();
    w.unsigned_member("version", f.version);
    w.key("sessions");
    write_sessions(w, f.sessions);
    w.key("folders");
    write_folders(w, f.folders);
    w.key("credentials");
    w.begin_object();
    for (const auto& [name, token] : f.credentials) w.string_member(name, token);
    w.end_object();
    w.key("saved_commands");
    write_saved_commands(w, f.saved_commands);
    w.end_object();
    w.end_object();
    return w.take();
}

// ---- reading ----

namespace {

using Kind = JsonTextReader::ValueKind;

// Accepts only an object whose values are text. A key seen twice fails with the reader's location,
// and the loop ends cleanly when next_key reports no more keys.
Result<void> read_credentials(JsonTextReader& r, CredentialMap& out) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k != Kind::Object) return invalid_type_here(r, "a map");
    if (auto b = r.begin_object(); !b) return b;
    std::string key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return err(more.error());
        if (!*more) return {};
        if (out.contains(key)) return err(r.located("duplicate field `" + key + "`"));
        auto v = read_text_value(r);
        if (!v) return err(v.error());
        out.emplace(key, std::move(*v));
    }
}

// read_body's switch maps each position in this list to its field, so reordering it means
// reordering the cases too.
constexpr FieldSpec kBodyFields[] = {
    {"version"}, {"sessions"}, {"folders"}, {"credentials"}, {"saved_commands", false, false},
};
constexpr RecordSpec kBodySpec{"struct NativeExportFile", "struct NativeExportFile with 5 elements",
                               kBodyFields};

Result<void> read_body(JsonTextReader& r, NativeExportFile& f) {
    auto member = [&](JsonTextReader& rr, std::size_t i) -> Result<void> {
        switch (i) {
            case 0: {
                // Capped at UINT32_MAX, so the cast below cannot truncate.
                auto v = read_unsigned_value(rr, UINT32_MAX, "u32");
                if (!v) return err(v.error());
                f.version = static_cast<std::uint32_t>(*v);
                return {};
            }
            case 1:
                return read_sessions(rr, f.sessions);
            case 2:
                return read_folders(rr, f.folders);
            case 3:
                return read_credentials(rr, f.credentials);
            default:
                return read_saved_commands(rr, f.saved_commands);
        }
    };
    return read_record(r, kBodySpec, member);
}

constexpr FieldSpec kWrapperFields[] = {{"salt"}, {"data"}};
constexpr RecordSpec kWrapperSpec{"struct ImportWrapper", "struct ImportWrapper with 2 elements",
                                  kWrapperFields};

}  // namespace

Result<NativeExportFile> native_file_from_text(std::string_view text) {
    NativeExportFile f;
    JsonTextReader r(text);
    // Position 1 is "data". Any other position can only be "salt", which must be a text value.
    auto member = [&](JsonTextReader& rr, std::size_t i) -> Result<void> {
        if (i == 1) return read_body(rr, f);
        auto v = read_text_value(rr);
        if (!v) return err(v.error());
        f.salt = std::move(*v);
        return {};
    };
    if (auto rec = read_record(r, kWrapperSpec, member); !rec) return err(rec.error());
    // finish() is checked after the record, so its error fails the parse as well.
    if (auto fin = r.finish(); !fin) return err(fin.error());
    return f;
}

// ---- merging ----

namespace {

// ASCII-only case folding: 'H' (72) becomes 'h' (104) by adding 32. Bytes of 128 and above compare
// as they are, so "Host.EXAMPLE" equals "host.example".
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

template <class T>
bool id_taken(const std::vector<T>& list, const std::string& id) {
    for (const auto& x : list)
        if (x.id == id) return true;
    return false;
}

}  // namespace

// Port and username must match exactly; only the host ignores case.
bool same_endpoint(const Session& a, const Session& b) {
    return a.port == b.port && a.username == b.username && ascii_iequal(a.host, b.host);
}

// Folders and saved commands are added only when their id is free. A session is skipped when it
// shares an endpoint with a session the store held before the merge. Otherwise it is appended,
// taking a fresh id from new_id whenever its id is already in use. Each (file id, final id) pair
// whose file id has a credential is returned, so the caller can re-key that password.
NativeMerge merge_native_file(AppData& d, NativeExportFile file,
                              const std::function<bool(const std::string&)>& has_credential,
                              const std::function<std::string()>& new_id) {
    NativeMerge out;
    for (auto& f : file.folders) {
        if (id_taken(d.folders, f.id)) continue;
        d.folders.push_back(std::move(f));
        ++out.folders_added;
    }

    // Ids of the file's sessions that moved to a new id, and of those that kept theirs.
    std::map<std::string, std::string> moved;
    std::set<std::string> kept;
    // An export may hold several sessions to one endpoint (other names, other folders): only
    // the sessions the store had before count.
    const std::size_t stored_before = d.sessions.size();
    for (auto& s : file.sessions) {
        bool duplicate = false;
        for (std::size_t i = 0; i < stored_before && !duplicate; ++i)
            duplicate = same_endpoint(d.sessions[i], s);
        if (duplicate) {
            ++out.sessions_skipped;
            continue;
        }
        const std::string original = s.id;
        if (id_taken(d.sessions, s.id)) {
            // Another session owns this id: a shared id would let this one's password replace
            // that one's.
            do {
                s.id = new_id();
            } while (id_taken(d.sessions, s.id));
            // If an earlier session from the file kept this id, commands naming it stay with that
            // one. For example, two file sessions with id "a" in an empty store: the first keeps
            // "a", the second becomes "x", and commands with session_id "a" are not remapped.
            if (!kept.contains(original)) moved.emplace(original, s.id);
        } else {
            kept.insert(original);
        }
        // The file's credential map is keyed by file ids, so the check uses the original id and
        // the pair records where it ended up.
        if (has_credential(original)) out.credentials.emplace_back(original, s.id);
        d.sessions.push_back(std::move(s));
        ++out.sessions_added;
    }

    for (auto& c : file.saved_commands) {
        if (id_taken(d.saved_commands, c.id)) continue;
        if (c.session_id) {
            // Commands that point at a session whose id moved follow it to its new id.
            if (auto it = moved.find(*c.session_id); it != moved.end()) c.session_id = it->second;
        }
        d.saved_commands.push_back(std::move(c));
    }
    return out;
}

// ---- store operations ----

namespace {

std::string new_uuid_v4() { return Uuid::random_v4().to_text(); }

// Each export gets a fresh salt. The salt is stored as base64 in the file, and the credentials are
// carried from the vault key to the key derived from it and the password.
Result<std::string> export_native(SessionStore& s, std::string_view password) {
    if (!s.unlocked()) return err(std::string(kStoreLockedText));
    auto salt = new_salt();
    if (!salt) return err(salt.error());
    auto export_key = derive_key_async(password, *salt);
    if (!export_key) return err(export_key.error());
    auto carried = carry_forward_credentials(s.credential_map(), *s.vault_key(), *export_key);
    if (!carried) return err(carried.error());

    NativeExportFile f;
    f.salt = base64_encode(std::span<const std::uint8_t>(*salt));
    f.sessions = s.app_data().sessions;
    f.folders = s.app_data().folders;
    f.credentials = std::move(*carried);
    f.saved_commands = s.app_data().saved_commands;
    return native_file_to_text(f);
}

Result<NativeImportCount> import_native(SessionStore& s, std::string_view content,
                                        std::string_view password) {
    auto file = native_file_from_text(content);
    if (!file) return err("Invalid .keldarion file: " + file.error());
    auto salt = base64_decode_bytes(file->salt);
    if (!salt) return err("Invalid salt: " + salt.error());
    auto export_key = derive_key_async(password, *salt);
    if (!export_key) return err(export_key.error());

    // The right password opens the credentials this export made; one entry that it cannot
    // open (kept as it was by an earlier re-keying) must not refuse the file, so the test
    // passes when any entry opens.
    std::map<std::string, SecretString> opened;
    for (const auto& [name, token] : file->credentials) {
        if (auto plain = decrypt(token, *export_key)) opened.emplace(name, std::move(*plain));
    }
    // A file with no credentials is accepted under any password. A wrong password is reported
    // before a locked store.
    if (!file->credentials.empty() && opened.empty())
        return err("Wrong password for this export file.");
    if (!s.unlocked()) return err(std::string(kStoreLockedText));

    // Entries that do not open under the export password are left out: stored, they would
    // never decrypt under the vault key.
    CredentialMap carried;
    for (const auto& [name, plain] : opened) {
        // Only entries that opened are re-encrypted, and one encryption failure aborts the whole
        // import.
        auto token = encrypt(plain.view(), *s.vault_key());
        if (!token) return err(token.error().text());
        carried.emplace(name, std::move(*token));
    }

    StoreChange change;
    change.data = s.app_data();
    change.credentials = s.credential_map();
    auto merged = merge_native_file(
        *change.data, std::move(*file),
        [&](const std::string& name) { return carried.contains(name); }, new_uuid_v4);
    // at() cannot miss, since has_credential answered true only for names in carried.
    for (const auto& [from, to] : merged.credentials) (*change.credentials)[to] = carried.at(from);
    // The sessions and their passwords are saved as one change.
    if (auto saved = s.commit(std::move(change)); !saved) return err(saved.error());

    NativeImportCount count{merged.sessions_added, merged.folders_added, merged.sessions_skipped,
                            static_cast<std::uint32_t>(merged.credentials.size()), 0};
    std::set<std::string> given;
    for (const auto& [from, to] : merged.credentials) given.insert(to);
    // The merge appends, so the added sessions are the last sessions_added entries: with 10
    // sessions now and 3 added, indices 7 to 9.
    const std::size_t first_added = s.app_data().sessions.size() - merged.sessions_added;
    for (std::size_t i = first_added; i < s.app_data().sessions.size(); ++i) {
        const Session& added = s.app_data().sessions[i];
        // A password-auth session that received no carried credential needs its password entered
        // again.
        if (added.auth_method.type == AuthMethod::Type::Password && !given.contains(added.id))
            ++count.without_password;
    }
    return count;
}

}  // namespace

Result<std::string> export_native(StoreHandle& h, std::string_view password) {
    return with_store(h, StoreUse::Active,
                      [&](SessionStore& s) { return export_native(s, password); });
}

Result<NativeImportCount> import_native(StoreHandle& h, std::string_view content,
                                        std::string_view password) {
    return with_store(h, StoreUse::Active,
                      [&](SessionStore& s) { return import_native(s, content, password); });
}

}  // namespace kd
