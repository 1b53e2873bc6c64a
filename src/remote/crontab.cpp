#include "remote/crontab.hpp"

#include <array>
#include <cstdint>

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

// The crontab tool's own statuses say only that it failed; its complaint says why. `t` runs it
// with its standard error kept in $e and its status in $s; `why` ends the script with
// NotAllowed for a refusal of the account, else with the tool's status and its words.
std::string crontab_prelude() {
    return script_needs("crontab") +
           "; t() { { e=$(crontab \"$@\" 2>&1 >&4); } 4>&1; s=$?; return $s; }; "
           "why() { case $e in *\"not allowed\"*) " +
           script_return(ToolStatus::NotAllowed) +
           ";; esac; printf \"%s\\n\" \"$e\" >&2; return $s; }";
}

// A user without a crontab is one with an empty crontab.
constexpr const char* kListOrNone = "t -l || case $e in *\"no crontab for\"*) ;; *) why;; esac";

std::string crontab_list_script() { return crontab_prelude() + "; " + kListOrNone; }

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
    return tool_output(run);
}

}  // namespace

std::string crontab_save_script(const std::optional<std::string>& expected) {
    std::string script = crontab_prelude() + "; ";
    if (expected) {
        const std::string sha = sha256_hex(*expected);
        const std::string ck = posix_cksum(*expected);
        script +=
            "if command -v sha256sum >/dev/null 2>&1; then set -- $(crontab -l 2>/dev/null | "
            "sha256sum); c=$1; w=" +
            sha +
            "; elif command -v shasum >/dev/null 2>&1; then set -- $(crontab -l "
            "2>/dev/null | shasum -a 256); c=$1; w=" +
            sha +
            "; elif command -v cksum >/dev/null 2>&1; then set -- $(crontab -l 2>/dev/null "
            "| cksum); c=\"$1 $2\"; w=\"" +
            ck + "\"; else " + script_return(ToolStatus::CannotCheck) +
            "; fi; "
            // Another crontab than the one loaded; unless listing it fails for a reason
            // of its own.
            "[ \"$c\" = \"$w\" ] || { { " +
            std::string(kListOrNone) + "; } >/dev/null || return; " +
            script_return(ToolStatus::Changed) + "; }; ";
    }
    return script + "t - || why";
}

Result<CrontabList> crontab_list(SshManager& ssh, const std::string& tab_id) {
    auto text = run_tool(ssh, tab_id, ExecRequest(crontab_list_script())).and_then(crontab_output);
    if (!text) return err(text.error());
    return CrontabList{parse_crontab(*text), std::move(*text)};
}

Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content,
                          const std::optional<std::string>& expected) {
    auto out = run_tool(ssh, tab_id, ExecRequest(crontab_save_script(expected), std::move(content)))
                   .and_then(crontab_output);
    if (!out) return err(out.error());
    return {};
}

}  // namespace kd::remote
