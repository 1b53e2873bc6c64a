/*
 * Keeps the user's accepted host keys as one JSON object that maps each host id to an object of
 * key_type, fingerprint and first_seen texts. Loading checks whether the file exists, reads it,
 * rejects text that is not UTF-8 and then parses it. An error about a damaged file gets a closing
 * sentence naming the file's full path and what the user can do. Saving turns the whole map into
 * text and replaces the file through a temporary one, and the text conversions run on strings
 * alone.
 */
#include "ssh/known_hosts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/json_text.hpp"
#include "core/private_files.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// Each lead byte fixes how many continuation bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx
// three; a lone continuation byte (10xxxxxx) or 0xF8 and above is rejected. For "é", C3 A9: n is
// 1, cp starts at 0x03 and becomes 0xE9, which is at least 0x80, so it passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // `s.size() - i` counts the lead byte too, so n continuation bytes need more than n left:
        // with 2 left and n = 2, only one follows and the truncated sequence is rejected.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000))
            return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n + 1;
    }
    return true;
}

constexpr FieldSpec kStoredHostKeyFields[] = {{"key_type"}, {"fingerprint"}, {"first_seen"}};
constexpr RecordSpec kStoredHostKeySpec{
    "struct StoredHostKey", "struct StoredHostKey with 3 elements", kStoredHostKeyFields};

Result<StoredHostKey> read_stored_host_key(JsonTextReader& r) {
    StoredHostKey k;
    auto done = read_record(
        r, kStoredHostKeySpec, [&](JsonTextReader& rr, std::size_t index) -> Result<void> {
            // The callback's index follows the order of kStoredHostKeyFields: 0 is key_type, 1
            // fingerprint, 2 first_seen, each read as text.
            auto v = read_text_value(rr);
            if (!v) return err(v.error());
            (index == 0 ? k.key_type : index == 1 ? k.fingerprint : k.first_seen) = std::move(*v);
            return {};
        });
    if (!done) return err(done.error());
    return k;
}

Result<KnownHosts> parse(std::string_view text) {
    JsonTextReader r(text);
    auto kind = r.peek_value();
    if (!kind) return err(kind.error());
    // Anything but an object at the top, even an empty array, is an error rather than an empty
    // list.
    if (*kind != JsonTextReader::ValueKind::Object) return invalid_type_here(r, "a map");
    if (auto b = r.begin_object(); !b) return err(b.error());
    KnownHosts hosts;
    std::string host_id;
    for (;;) {
        auto more = r.next_key(host_id);
        if (!more) return err(more.error());
        if (!*more) break;
        auto key = read_stored_host_key(r);
        if (!key) return err(key.error());
        hosts.insert_or_assign(host_id, std::move(*key));  // a repeated host id: the later wins
    }
    if (auto f = r.finish(); !f) return err(f.error());
    return hosts;
}

}  // namespace

Result<KnownHosts> known_hosts_from_text(std::string_view text) {
    auto hosts = parse(text);
    if (!hosts) return err("known_hosts.json is present but could not be parsed: " + hosts.error());
    return hosts;
}

std::string known_hosts_to_text(const KnownHosts& hosts) {
    JsonTextWriter w(true);
    w.begin_object();
    for (const auto& [host_id, key] : hosts) {
        w.key(host_id);
        w.begin_object();
        w.string_member("key_type", key.key_type);
        w.string_member("fingerprint", key.fingerprint);
        w.string_member("first_seen", key.first_seen);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

namespace {

// The file where it is, as the user would look for it.
std::string where(const fs::path& path) {
    std::error_code ec;
    // When fs::absolute fails, the path as given is used, so the message still names a file.
    const fs::path full = fs::absolute(path, ec);
    return (ec ? path : full).string();
}

// A damaged file stops every connect until it is dealt with: the text says how.
std::string way_out(const fs::path& path) {
    return ". To go on, mend " + where(path) +
           " or move it aside: without it, Keldarion asks about every server's key again at "
           "its next connect";
}

}  // namespace

Result<KnownHosts> load_known_hosts(const fs::path& data_dir) {
    fs::path path = data_dir / KNOWN_HOSTS_FILE;
    struct stat st;
    // Only a stat that fails with ENOENT, for the file or any folder above it, counts as no file;
    // any other failure goes on to the read, which reports its own error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return KnownHosts{};
    auto text = read_file_text(path);
    // A failed read is not called damage, so its message names the path but offers no way out.
    if (!text)
        return err("Failed to read known_hosts.json: " + text.error() + " (" + where(path) + ")");
    if (!valid_utf8(*text))
        return err("Failed to read known_hosts.json: stream did not contain valid UTF-8" +
                   way_out(path));
    auto hosts = known_hosts_from_text(*text);
    if (!hosts) return err(hosts.error() + way_out(path));
    return hosts;
}

Result<void> save_known_hosts(const fs::path& data_dir, const KnownHosts& hosts) {
    fs::path target = data_dir / KNOWN_HOSTS_FILE;
    fs::path temp = data_dir / KNOWN_HOSTS_TEMP_FILE;
    std::string text = known_hosts_to_text(hosts);
    // A crash must leave the old list or the new one, never an empty file.
    auto replaced = replace_private_file(target, temp, text);
    // The failing step picks the message: a write failure blames the temporary file, any later
    // step the final one.
    if (!replaced && replaced.error().step == ReplaceFailure::Step::Write)
        return err("Failed to write known_hosts temp file: " + replaced.error().text);
    if (!replaced) return err("Failed to finalize known_hosts file: " + replaced.error().text);
    return {};
}

}  // namespace kd
