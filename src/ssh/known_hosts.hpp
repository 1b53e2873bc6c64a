#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd {

// The one host key the user accepted for a server.
struct StoredHostKey {
    std::string key_type;
    std::string fingerprint;
    std::string first_seen;  // Unix seconds as decimal text
    bool operator==(const StoredHostKey&) const = default;
};

// Host id "{host}:{port}" -> accepted key.
using KnownHosts = std::map<std::string, StoredHostKey>;

inline constexpr const char* KNOWN_HOSTS_FILE = "known_hosts.json";
inline constexpr const char* KNOWN_HOSTS_TEMP_FILE = "known_hosts.json.tmp";

// A missing file (or folder) is an empty map. Errors: "Failed to read known_hosts.json: {}",
// "known_hosts.json is present but could not be parsed: {}"; for a damaged file followed by
// what the user can do about it, naming the file's path.
Result<KnownHosts> load_known_hosts(const std::filesystem::path& data_dir);

// Writes the whole map through "known_hosts.json.tmp" and a rename. Errors: "Failed to write
// known_hosts temp file: {}", "Failed to finalize known_hosts file: {}". The folder is not
// created.
Result<void> save_known_hosts(const std::filesystem::path& data_dir, const KnownHosts& hosts);

// The parts of load and save that touch no file.
Result<KnownHosts> known_hosts_from_text(std::string_view text);
std::string known_hosts_to_text(const KnownHosts& hosts);

}  // namespace kd
