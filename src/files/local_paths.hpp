#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

// Where transfers may not read or write. Tests inject their own; the program uses
// default_local_path_policy().
struct LocalPathPolicy {
    // System folders, canonicalised when compared. "/" is refused by equality only: no path
    // lies below it in comparison form.
    std::vector<std::filesystem::path> protected_roots;
    // The home folder holding the vault folder ".keldarion" and ".ssh"; none: only the
    // protected roots apply.
    std::optional<std::filesystem::path> home;
};

// The fixed system folders of this platform.
const std::vector<std::filesystem::path>& default_protected_roots();

// The system folders, and the home folder under which the vault keeps its data folder.
LocalPathPolicy default_local_path_policy();

// Resolves a local transfer path and refuses protected places. `for_read` (an upload
// source): the whole path is resolved and must exist, else "cannot read local file". Else
// (a download target): its folder must exist and is resolved, its last name is kept as
// given, else "destination not permitted". Then "destination not permitted" inside a
// protected root, "Refusing to use the vault directory as a transfer path." and "Refusing to
// use ~/.ssh as a transfer path." inside those folders.
Result<std::filesystem::path> validate_local_path(std::string_view path, bool for_read,
                                                  const LocalPathPolicy& policy);

// True when `path` equals `root` or lies below it. The root is canonicalised when it can
// be, and used as given when not (a missing folder still protects its place). An empty root
// holds nothing.
bool is_within_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Comparison form: byte for byte and case-sensitive, trailing "/" removed except from "/"
// itself (which would otherwise become "" and contain every absolute path).
std::string normalize_path_for_compare(std::string_view text);

}  // namespace kd
