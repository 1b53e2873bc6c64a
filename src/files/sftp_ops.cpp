/*
 * Runs the Files panel's operations over one SFTP client and turns their failures into the user's
 * texts: folder listings become sorted entries, a bounded UTF-8 text is read along with a stamp of
 * its version, and text is saved through write_file_replacing. A stamp's text, from
 * read_remote_text, travels back as `expected` to write_remote_text. There still_the_version
 * parses it and checks it again inside the save's check, right before the target is touched. A
 * bare "Failure" from mkdir or rename is explained by an lstat of the name or by
 * sftp_file_system_text.
 */
#include "files/sftp_ops.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "crypto/crypto.hpp"
#include "files/replacing_save.hpp"
#include "sftp/sftp_manager.hpp"
#include "sftp/sftp_stream.hpp"

namespace kd {

namespace {

// Full Unicode lower-casing in the root locale, so the order does not depend on the user's
// language; the key's byte length may differ from that of `name`.
std::string lower_name(std::string_view name) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// A directory always comes before a file, whatever their keys: a folder "b" sorts before a file
// "a". Keys are compared only between entries of the same kind.
bool before(bool a_dir, std::string_view a_key, bool b_dir, std::string_view b_key) {
    if (a_dir != b_dir) return a_dir;
    // std::string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    return a_key < b_key;
}

// A size the server did not send reads as 0. Permissions stay unset when absent, so callers can
// tell "unknown" from "no bits".
SftpEntry entry_of(std::string_view dir, SftpName&& n) {
    SftpEntry e;
    e.path = join_remote_path(dir, n.name);
    e.name = std::move(n.name);
    e.is_dir = n.attrs.is_dir();
    e.size = n.attrs.size.value_or(0);
    e.modified = n.attrs.mtime;
    if (n.attrs.permissions) e.permissions = format_permissions(*n.attrs.permissions);
    return e;
}

// A version 3 server refuses an existing name with a bare "Failure": look whether that is why.
bool refused_as_existing(SftpClient& c, std::string_view path, const SftpError& e) {
    // Any lstat that succeeds after the failure is taken to mean the name exists; other statuses
    // are never explained this way.
    return e.is_status(sftp_status::FAILURE) && c.lstat(path).has_value();
}

}  // namespace

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // Tenths of a MiB, rounded up: a file over the limit never reads as the limit itself.
    const std::uint64_t tenths = size / MiB * 10 + ((size % MiB) * 10 + MiB - 1) / MiB;
    // Example: 2 MiB plus one byte gives 20 + (10 + MiB - 1) / MiB = 21 tenths, shown as "2.1";
    // exactly 2 MiB gives 20, shown as "2" with no decimal. The limit itself is shown in whole
    // MiB, truncated.
    std::string shown = std::to_string(tenths / 10);
    if (tenths % 10 != 0) shown += "." + std::to_string(tenths % 10);
    return "File is too large (" + shown + " MB). Maximum is " + std::to_string(limit / MiB) +
           " MB. Use scp or rsync for large files.";
}

// Only the nine rwx bits, owner then group then others, are read; setuid, setgid, sticky and type
// bits are dropped, so 0104755 gives "rwxr-xr-x".
std::string format_permissions(std::uint32_t mode) {
    static constexpr std::pair<std::uint32_t, char> kBits[] = {
        {0400, 'r'}, {0200, 'w'}, {0100, 'x'}, {0040, 'r'}, {0020, 'w'},
        {0010, 'x'}, {0004, 'r'}, {0002, 'w'}, {0001, 'x'}};
    std::string s;
    s.reserve(9);
    for (auto [bit, letter] : kBits) s.push_back(mode & bit ? letter : '-');
    return s;
}

// Lower-cases both names on every call; sort_sftp_entries computes its keys once instead.
bool compare_sftp_entries(const SftpEntry& a, const SftpEntry& b) {
    return before(a.is_dir, lower_name(a.name), b.is_dir, lower_name(b.name));
}

// Each key is computed once per entry, and indices are sorted rather than entries, so every entry
// is moved only once.
void sort_sftp_entries(std::vector<SftpEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(lower_name(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return before(entries[x].is_dir, keys[x], entries[y].is_dir, keys[y]);
    });
    std::vector<SftpEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// An empty `dir` gives "/name", and "/" gives "/name" too, because a slash is added only when
// `dir` does not already end with one.
std::string join_remote_path(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
}

// Each entry's path is joined from `path` exactly as given, so a relative `path` yields relative
// entry paths.
Result<std::vector<SftpEntry>> list_remote_dir(SftpClient& c, std::string_view path) {
    auto names = c.read_dir(path);
    if (!names) {
        if (names.error().is_status(sftp_status::NO_SUCH_FILE))
            return err(SFTP_NOT_FOUND + names.error().text);
        return err("read_dir failed: " + names.error().text);
    }
    std::vector<SftpEntry> entries;
    entries.reserve(names->size());
    for (auto& n : *names) {
        if (n.name == "." || n.name == "..") continue;
        entries.push_back(entry_of(path, std::move(n)));
    }
    sort_sftp_entries(entries);
    return entries;
}

// A missing time is written as "-", which stamp_from_text reads back as no time.
std::string RemoteStamp::text() const {
    return std::to_string(size) + ":" + (mtime ? std::to_string(*mtime) : "-") + ":" + digest;
}

namespace {

// "{size}:{mtime or -}:{digest}" back into its parts; none for anything else.
std::optional<RemoteStamp> stamp_from_text(std::string_view text) {
    // Only the first two colons split the text; everything after the second colon is the digest.
    // "12:-:ab" gives size 12, no time and digest "ab". An empty or partly numeric field fails,
    // because from_chars must consume the whole field.
    auto first = text.find(':');
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view t, auto& out) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc() && end == t.data() + t.size();
    };
    RemoteStamp s;
    if (!number(text.substr(0, first), s.size)) return std::nullopt;
    std::string_view time = text.substr(first + 1, second - first - 1);
    if (time != "-") {
        std::uint32_t t = 0;
        if (!number(time, t)) return std::nullopt;
        s.mtime = t;
    }
    s.digest = std::string(text.substr(second + 1));
    return s;
}

// Whether `path` still leads to the version `expected` names: size and time first (a stamp
// made without a time is held to size and digest), then the digest of its bytes, then size
// and time once more, as a file put in its place by a rename while it was read shows only
// there. A file gone is another version.
SftpResult<bool> still_the_version(SftpClient& c, std::string_view path,
                                   std::string_view expected_text) {
    // A stamp that does not parse counts as another version (false), not as an error.
    auto expected = stamp_from_text(expected_text);
    if (!expected) return false;
    auto look = [&]() -> SftpResult<std::optional<SftpAttrs>> {
        auto st = c.stat(path);
        if (st) return std::optional<SftpAttrs>(std::move(*st));
        if (st.error().is_status(sftp_status::NO_SUCH_FILE)) return std::nullopt;
        return tl::unexpected(st.error());
    };
    auto first = look();
    if (!first) return tl::unexpected(first.error());
    const auto& st = *first;
    // A missing file, a non-regular file, another size, or another time (when the stamp has one)
    // fails before any byte is read. Stat errors other than "no such file" are passed up.
    if (!st || !st->is_regular() || st->size.value_or(0) != expected->size ||
        (expected->mtime && st->mtime != expected->mtime))
        return false;
    const std::uint64_t size = expected->size;
    auto h = c.open(path, sftp_open::READ);
    if (!h) return tl::unexpected(h.error());
    std::string bytes;
    std::optional<SftpError> failure;
    {
        SftpFileReader reader(c, *h, 0, 0, size);
        for (;;) {
            // Asks one byte past the stamp's size, so a file that grew shows more bytes and its
            // digest cannot match.
            auto block = reader.next(size + 1);
            if (!block) {
                failure = block.error();
                break;
            }
            if (!*block) break;
            bytes += **block;
            if (bytes.size() > size) break;
        }
    }
    // The handle is released on every path, including after a read error.
    c.release(*h);
    if (failure) return tl::unexpected(*failure);
    if (sha256_hex(bytes) != expected->digest) return false;
    auto again = look();
    if (!again) return tl::unexpected(again.error());
    // The second look is compared with the first stat, not with the stamp, so a rename between the
    // two looks shows up as a changed size or time.
    return *again && (*again)->size == st->size && (*again)->mtime == st->mtime;
}

}  // namespace

Result<std::string> read_remote_text(SftpClient& c, std::string_view path, std::uint64_t limit,
                                     RemoteStamp* stamp) {
    // The stamp takes its size and time from this stat, made before the bytes are read.
    auto st = c.stat(path);
    if (!st) return err("Failed to get file info: " + st.error().text);
    std::uint64_t size = st->size.value_or(0);
    if (size > limit) return err(file_too_large_text(size, limit));
    // Opening a FIFO or a device blocks the server's SFTP process, and the session with it.
    if (st->permissions && !st->is_regular())
        return err("Failed to open remote file: Not a regular file");
    auto h = c.open(path, sftp_open::READ);
    if (!h) return err("Failed to open remote file: " + h.error().text);

    std::string bytes;
    std::optional<std::string> failure;
    {
        SftpFileReader reader(c, *h);
        // One byte past the limit tells a file that grew (or never ends) from one that fits.
        for (;;) {
            auto block = reader.next(limit + 1);
            if (!block) {
                failure = "Failed to read remote file: " + block.error().text;
                break;
            }
            if (!*block) break;
            bytes += **block;
            if (bytes.size() > limit) {
                // The size is counted again while reading, because the file may have grown since
                // the stat.
                failure = file_too_large_text(bytes.size(), limit);
                break;
            }
        }
    }
    c.release(*h);
    if (failure) return err(*failure);
    if (auto bad = utf8_error(bytes)) return err("File is not valid UTF-8: " + *bad);
    if (stamp) *stamp = RemoteStamp{size, st->mtime, sha256_hex(bytes)};
    return bytes;
}

Result<void> write_remote_text(SftpClient& c, std::string_view path, std::string_view content,
                               const std::optional<std::string>& expected, RemoteStamp* saved) {
    // Left empty when there is no `expected`, so the save asks nothing before touching the target.
    SftpSaveCheck check;
    if (expected) {
        check = [&]() -> std::optional<SftpError> {
            auto same = still_the_version(c, path, *expected);
            if (!same) return same.error();
            if (*same) return std::nullopt;
            return SftpError{
                std::string(SFTP_CONFLICT) + "The file changed on the server since it was read",
                std::nullopt};
        };
    }
    // `fill` writes the whole content and `tail` writes only from `from` onward, for a target
    // written in place. The known size is content.size(), and there is no copy source.
    auto written = write_file_replacing(
        c, path, [&](SftpFileWriter& w) { return w.write(content); }, content.size(), {},
        [&](SftpFileWriter& w, std::uint64_t from) { return w.write(content.substr(from)); },
        check);
    if (!written) {
        const auto& e = written.error();
        switch (e.step) {
            case SftpSaveStep::Create:
                return err("Failed to create remote file: " + e.error.text);
            case SftpSaveStep::Write:
                return err("Failed to write remote file: " + e.error.text);
            case SftpSaveStep::Check:
                // The conflict text is passed on unchanged, so callers can match its SFTP_CONFLICT
                // prefix; other check errors come from the stat or the read.
                if (e.error.text.rfind(SFTP_CONFLICT, 0) == 0) return err(e.error.text);
                return err("Failed to get file info: " + e.error.text);
            // Flush and Replace failures share the flush text.
            case SftpSaveStep::Flush:
            case SftpSaveStep::Replace:
                break;
        }
        return err("Failed to flush remote file: " + e.error.text);
    }
    if (saved) {
        saved->size = content.size();
        saved->digest = sha256_hex(content);
        // Without a time (the server cannot give one, or this look fails) the next save's check
        // holds the file to size and digest.
        if (auto st = c.stat(path)) saved->mtime = st->mtime;
    }
    return {};
}

// Uses lstat, so a link is shown as itself. "/x" has its slash at 0: its folder is "" and its name
// is "x". The path from entry_of is then replaced by `path` as given.
Result<SftpEntry> remote_entry(SftpClient& c, std::string_view path) {
    auto st = c.lstat(path);
    if (!st) return err("Failed to get file info: " + st.error().text);
    std::size_t slash = path.rfind('/');
    SftpName n;
    n.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    n.attrs = *st;
    SftpEntry e =
        entry_of(path.substr(0, slash == std::string_view::npos ? 0 : slash), std::move(n));
    e.path = std::string(path);
    return e;
}

Result<void> make_remote_dir(SftpClient& c, std::string_view path) {
    auto r = c.mkdir(path);
    if (r) return {};
    if (refused_as_existing(c, path, r.error()))
        return err("mkdir failed: " + std::string(path) + " already exists");
    return err(
        "mkdir failed: " +
        sftp_file_system_text(c, folder_of_remote(path), r.error()).value_or(r.error().text));
}

Result<void> rename_remote(SftpClient& c, std::string_view from, std::string_view to) {
    // Looked at first, because a failed rename leaves the target there whether or not that
    // was why: a version 3 server refuses an existing name with a bare "Failure".
    auto existing = c.lstat(to);
    auto r = c.rename(from, to);
    if (r) return {};
    // Only a bare "Failure" with a target that existed beforehand is reported as "already exists".
    if (existing && r.error().is_status(sftp_status::FAILURE))
        return err("Rename failed: " + std::string(to) + " already exists");
    // The file system asked about is that of the source's folder.
    return err(
        "Rename failed: " +
        sftp_file_system_text(c, folder_of_remote(from), r.error()).value_or(r.error().text));
}

}  // namespace kd
