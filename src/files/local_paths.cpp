/*
 * Resolves the text of a local transfer path into an absolute path and refuses it when it falls
 * inside a protected system folder, or inside the vault folder or .ssh under home.
 * resolve_candidate canonicalises the whole path for a read, or only the parent folder for a
 * write. validate_local_path then tests the result against each root with is_within_path, which
 * compares normalised byte strings.
 */
#include "files/local_paths.hpp"

#include <system_error>

#include "session_store/session_store.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannotRead = "cannot read local file";
constexpr const char* kNotPermitted = "destination not permitted";

// Any error from canonical (missing path, no permission) becomes nullopt, and each caller turns
// that into its own message.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

Result<fs::path> resolve_candidate(std::string_view text, bool for_read) {
    // A NUL would cut the path short at the system call: it names no file.
    if (text.find('\0') != std::string_view::npos)
        return err(for_read ? kCannotRead : kNotPermitted);
    const fs::path path{std::string(text)};
    if (for_read) {
        auto c = canonical_of(path);
        if (!c) return err(kCannotRead);
        return *c;
    }
    const fs::path name = path.filename();
    // A trailing "/" gives an empty filename. A last name of ".." is refused because it would
    // climb out of the folder that was just resolved, e.g. "/tmp/..".
    if (path.empty() || name.empty() || name == "..") return err(kNotPermitted);
    auto folder = canonical_of(path.parent_path());
    if (!folder) return err(kNotPermitted);
    // The last name is kept unresolved so that the target need not exist yet; a link of that name
    // is not followed here.
    return *folder / name;
}

}  // namespace

const std::vector<fs::path>& default_protected_roots() {
    static const std::vector<fs::path> roots = {
        "/",       "/etc",  "/usr", "/bin",     "/sbin", "/lib", "/lib32", "/lib64",
        "/libx32", "/boot", "/opt", "/var/lib", "/proc", "/sys", "/dev",   "/run",
    };
    return roots;
}

LocalPathPolicy default_local_path_policy() {
    LocalPathPolicy policy{default_protected_roots(), std::nullopt};
    // The same home as the vault's data folder; a relative fallback means there is none.
    const fs::path data_dir = SessionStore::default_data_dir();
    // The home folder is taken as the parent of the data folder.
    if (data_dir.is_absolute()) policy.home = data_dir.parent_path();
    return policy;
}

std::string normalize_path_for_compare(std::string_view text) {
    std::size_t end = text.size();
    while (end > 1 && text[end - 1] == '/') --end;
    return std::string(text.substr(0, end));
}

bool is_within_path(const fs::path& path, const fs::path& root) {
    const fs::path chosen = canonical_of(root).value_or(root);
    const std::string p = normalize_path_for_compare(path.native());
    const std::string r = normalize_path_for_compare(chosen.native());
    // An empty root names no folder; as a prefix it would hold every absolute path.
    if (r.empty()) return false;
    if (p == r) return true;
    // The '/' test stops sibling prefixes: with root "/etc", "/etc/x" matches but "/etcx" does
    // not.
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

Result<fs::path> validate_local_path(std::string_view text, bool for_read,
                                     const LocalPathPolicy& policy) {
    auto candidate = resolve_candidate(text, for_read);
    if (!candidate) return candidate;
    for (const fs::path& root : policy.protected_roots) {
        if (is_within_path(*candidate, root)) return err(kNotPermitted);
    }
    if (!policy.home) return candidate;
    // Checked only after every protected root has passed.
    if (is_within_path(*candidate, *policy.home / ".keldarion"))
        return err("Refusing to use the vault directory as a transfer path.");
    if (is_within_path(*candidate, *policy.home / ".ssh"))
        return err("Refusing to use ~/.ssh as a transfer path.");
    return candidate;
}

}  // namespace kd
