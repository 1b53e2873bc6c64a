#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_store/records.hpp"
#include "session_store/session_store.hpp"

namespace kd {

// The program's own export file: sessions, folders and saved commands in the clear, every
// stored credential encrypted under a key derived from the export password and `salt`.
struct NativeExportFile {
    std::string salt;  // standard base64 of the salt bytes
    std::uint32_t version = 1;
    std::vector<Session> sessions;
    std::vector<Folder> folders;
    CredentialMap credentials;
    std::vector<SavedCommand> saved_commands;
};

// Pretty JSON text of the file ({"salt", "data": {...}}), two-space indent, no final newline.
std::string native_file_to_text(const NativeExportFile& f);
// Strict reader; the error is the reader's description with " at line {} column {}".
Result<NativeExportFile> native_file_from_text(std::string_view text);

struct NativeMerge {
    std::uint32_t sessions_added = 0;
    std::uint32_t folders_added = 0;
    // Sessions left out because the store already had one with their host, port and user.
    std::uint32_t sessions_skipped = 0;
    // For each added session with a credential in the file: (name in the file, name in the store).
    std::vector<std::pair<std::string, std::string>> credentials;
};

// Merges the file's records into `d`: folders and saved commands are dropped when their id is
// taken; sessions are dropped when one with the same host (ASCII case ignored), port and user
// name was in `d` before the merge (sessions of one file never count against each other). A session
// kept whose id is taken gets `new_id()`, and the file's saved commands bound to it follow it.
// `has_credential` says whether the file holds a usable credential under a name.
NativeMerge merge_native_file(AppData& d, NativeExportFile file,
                              const std::function<bool(const std::string&)>& has_credential,
                              const std::function<std::string()>& new_id);

// True when both hosts are equal ignoring ASCII letter case and ports and user names are equal.
bool same_endpoint(const Session& a, const Session& b);

// The export file's text of the whole store, credentials re-encrypted under `password`; needs
// the vault unlocked.
Result<std::string> export_native(StoreHandle& h, std::string_view password);

struct NativeImportCount {
    std::uint32_t sessions_added = 0;
    std::uint32_t folders_added = 0;
    std::uint32_t sessions_skipped = 0;  // already in the store
    std::uint32_t passwords_added = 0;   // added sessions whose password came with them
    std::uint32_t without_password = 0;  // added password sessions whose password did not
};
// Merges an export file into the store ("Invalid .keldarion file: {}", "Wrong password for
// this export file.").
Result<NativeImportCount> import_native(StoreHandle& h, std::string_view content,
                                        std::string_view password);

}  // namespace kd
