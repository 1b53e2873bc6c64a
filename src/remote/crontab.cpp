#include "remote/crontab.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "core/utf8.hpp"
#include "crypto/crypto.hpp"
#include "remote/cron_describe.hpp"
#include "remote/exec.hpp"
#include "remote/text.hpp"

namespace kd::remote {

namespace {

bool is_time_field(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

CronEntry verbatim(std::string_view line) {
    CronEntry e;
    e.raw_line = line;
    e.is_comment = true;
    return e;
}

CronEntry job(std::string_view line, const std::vector<std::string_view>& p, bool enabled) {
    CronEntry e;
    e.enabled = enabled;
    e.raw_line = line;
    e.schedule = std::string(p[0]) + " " + std::string(p[1]) + " " + std::string(p[2]) + " " +
                 std::string(p[3]) + " " + std::string(p[4]);
    e.command = trim(p[5]);
    e.description = describe_schedule(p[0], p[1], p[2], p[3], p[4]);
    return e;
}

CronEntry shortcut_job(std::string_view line, std::string_view s, bool enabled) {
    auto p = split_ws(s, 2);
    CronEntry e;
    e.enabled = enabled;
    e.raw_line = line;
    e.schedule = p[0];
    if (p.size() > 1) e.command = trim(p[1]);
    e.description = describe_shortcut(p[0]);
    return e;
}

}  // namespace

CronEntry parse_crontab_line(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty()) return verbatim(line);
    if (t.front() == '#') {
        std::string_view r = t;
        while (!r.empty() && r.front() == '#') r.remove_prefix(1);
        r = trim(r);
        if (!r.empty() && r.front() == '@') return shortcut_job(line, r, false);
        auto p = split_ws(r, 6);
        if (p.size() == 6 && is_time_field(p[0])) return job(line, p, false);
        return verbatim(line);
    }
    if (t.front() == '@') return shortcut_job(line, t, true);
    auto p = split_ws(t, 6);
    if (p.size() < 6) return verbatim(line);
    return job(line, p, true);
}

std::vector<CronEntry> parse_crontab(std::string_view text) {
    std::vector<CronEntry> out;
    for (auto line : split_lines(text)) {
        if (!trim(line).empty()) out.push_back(parse_crontab_line(line));
    }
    return out;
}

std::string posix_cksum(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    auto add = [&](std::uint8_t b) { crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF]; };
    for (char ch : data) add(static_cast<std::uint8_t>(ch));
    for (std::uint64_t n = data.size(); n != 0; n >>= 8) add(static_cast<std::uint8_t>(n & 0xFF));
    return std::to_string(~crc) + " " + std::to_string(data.size());
}

namespace {

// Shared by the list and the save. A crontab the shell cannot run (a BusyBox without the
// applet) is no crontab. `t` runs the crontab tool with its complaint kept in $e and its status
// in $s. `why` ends with NotAllowed for a refusal of the account, else with the tool's status
// and its words (its own statuses say only that it failed). `listed` lists the crontab; a user
// without one has an empty crontab. `d` prints a digest of its standard input: "sha256 {hex}",
// "cksum {crc} {length}", or "none" without a tool for either.
constexpr std::string_view kCrontabPrelude = R"(
kd_needs crontab || return;
crontab -l >/dev/null 2>&1;
[ $? -ne 127 ] || { kd_missing crontab; return; };
t() { { e=$(crontab "$@" 2>&1 >&4); } 4>&1; s=$?; return $s; };
why() {
  case $e in *"not allowed"*) return $kd_not_allowed;; esac;
  printf "%s\n" "$e" >&2;
  return $s;
};
listed() { t -l || case $e in *"no crontab for"*) ;; *) why;; esac; };
d() {
  if command -v sha256sum >/dev/null 2>&1; then set -- $(sha256sum); printf "sha256 %s" "$1";
  elif command -v shasum >/dev/null 2>&1; then set -- $(shasum -a 256); printf "sha256 %s" "$1";
  elif command -v cksum >/dev/null 2>&1; then set -- $(cksum); printf "cksum %s %s" "$1" "$2";
  else printf none;
  fi;
};
)";

constexpr std::string_view kCrontabList = "listed";

// The new crontab is staged in a folder of the account's own that only it may enter, removed
// on every way out, and installed only when it is byte for byte what was sent (and, with a
// check, over the crontab as it was loaded): a startup file that read part of the input, a full
// disk, a cut connection leave the crontab as it was.
constexpr std::string_view kCrontabSave = R"(
umask 077;
n=$(mktemp -d 2>/dev/null) || { n=${TMPDIR:-/tmp}/kd-crontab.$$; mkdir "$n"; } || return $kd_not_staged;
trap 'rm -rf "$n"' EXIT;
trap 'exit 129' HUP INT TERM PIPE;
cat >"$n/new" || return $kd_not_staged;
case $(d <"$n/new") in
  "sha256 "{{sent_sha256}}|"cksum "{{sent_cksum}}) ;;
  none) [ $(wc -c <"$n/new") -eq {{sent_size}} ] || return $kd_input_changed;;
  *) return $kd_input_changed;;
esac;
if [ {{check_loaded}} = yes ]; then
  c=$(crontab -l 2>/dev/null | d);
  case $c in none) return $kd_cannot_check;; esac;
  [ "$c" = "sha256 "{{loaded_sha256}} ] || [ "$c" = "cksum "{{loaded_cksum}} ] ||
  { listed >/dev/null || return; return $kd_changed; };
fi;
t "$n/new" >/dev/null || { why; return; };
rm -rf "$n"
)";

std::string crontab_list_script() {
    return script_text(std::string(kCrontabPrelude) + "\n" + std::string(kCrontabList));
}

std::string byte_hex(std::string_view prefix, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string(prefix) + kHex[b >> 4] + kHex[b & 0x0F];
}

// A crontab is edited as text: one that is not UTF-8 is refused, naming the line and the byte.
Result<void> check_crontab_text(std::string_view text) {
    if (!utf8_error(text)) return {};
    constexpr std::size_t kShownBytes = 200;
    std::size_t number = 0;
    for (auto line : split_lines(text)) {
        ++number;
        if (!utf8_error(line)) continue;
        // The line as it reads, each byte that is not UTF-8 as \xHH; the first such byte named.
        std::string shown;
        std::optional<unsigned char> first;
        for (std::size_t i = 0; i < line.size() && shown.size() < kShownBytes;) {
            std::size_t bad = 0;
            int n = utf8_sequence(reinterpret_cast<const unsigned char*>(line.data()) + i,
                                  line.size() - i, bad);
            if (n > 0) {
                shown.append(line.substr(i, static_cast<std::size_t>(n)));
                i += static_cast<std::size_t>(n);
                continue;
            }
            const auto b = static_cast<unsigned char>(line[i]);
            if (!first) first = b;
            shown += byte_hex("\\x", b);
            ++i;
        }
        return err("The crontab is not UTF-8 text: line " + std::to_string(number) +
                   " holds the byte " + byte_hex("0x", *first) + " in \"" + shown + "\"");
    }
    return err("The crontab is not UTF-8 text");
}

// A finished crontab script: its data, or the error its status names.
Result<std::string> crontab_output(const ToolRun& run) {
    if (run.is(ToolStatus::NotAllowed)) return err("Not allowed to use crontab on this server");
    if (run.is(ToolStatus::Changed))
        return err(std::string(CRONTAB_CONFLICT) +
                   "The crontab changed on the server since it was loaded");
    if (run.is(ToolStatus::CannotCheck))
        return err(std::string(CRONTAB_UNCHECKED) +
                   "Cannot check whether the crontab changed since it was loaded: the server has "
                   "none of sha256sum, shasum or cksum");
    const std::string unchanged = "; the crontab on the server was left as it was";
    if (run.is(ToolStatus::InputLost))
        return err(
            "The crontab was not saved: the account's login shell read the text sent for it (a "
            "startup file that reads standard input)" +
            unchanged);
    if (run.is(ToolStatus::InputChanged))
        return err("The crontab was not saved: the text the server received is not the text sent" +
                   unchanged);
    if (run.is(ToolStatus::NotStaged)) {
        std::string why = std::string(trim(utf8_lossy(run.error)));
        return err(
            "The crontab was not saved: it could not be written to a private temporary "
            "folder on the server" +
            (why.empty() ? "" : " (" + why + ")") + unchanged);
    }
    if (run.status == 0) {
        if (auto ok = check_crontab_text(run.data); !ok) return err(ok.error());
    }
    return tool_output(run);
}

}  // namespace

std::string crontab_save_script(std::string_view content,
                                const std::optional<std::string>& expected) {
    return script_text(std::string(kCrontabPrelude) + "\n" + std::string(kCrontabSave),
                       {{"sent_sha256", sha256_hex(content)},
                        {"sent_cksum", posix_cksum(content)},
                        {"sent_size", std::to_string(content.size())},
                        {"check_loaded", expected ? "yes" : "no"},
                        {"loaded_sha256", expected ? sha256_hex(*expected) : ""},
                        {"loaded_cksum", expected ? posix_cksum(*expected) : ""}});
}

Result<CrontabList> crontab_list(SshManager& ssh, const std::string& tab_id) {
    auto text = run_tool(ssh, tab_id, ExecRequest(crontab_list_script())).and_then(crontab_output);
    if (!text) return err(text.error());
    return CrontabList{parse_crontab(*text), std::move(*text)};
}

Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content,
                          const std::optional<std::string>& expected) {
    std::string script = crontab_save_script(content, expected);
    auto run = run_tool(ssh, tab_id, ExecRequest(std::move(script), std::move(content)));
    if (!run) return err(run.error());
    if (run->status != 0) return err(crontab_output(*run).error());
    return {};
}

}  // namespace kd::remote
