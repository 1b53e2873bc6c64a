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

Result<CrontabList> crontab_listing(const ExecOutcome& outcome) {
    if (outcome.exit_status && *outcome.exit_status != 0) {
        auto lines = split_lines(outcome.out);
        // "no crontab for u", or with the tool's name before it ("crontab: no crontab for u").
        if (lines.size() == 1 && contains(lines[0], "no crontab for ")) return CrontabList{};
    }
    auto text = command_output(outcome);
    if (!text) return err(text.error());
    return CrontabList{parse_crontab(*text), std::move(*text)};
}

Result<CrontabList> crontab_list(SshManager& ssh, const std::string& tab_id) {
    auto outcome = run_tool(ssh, tab_id, ExecRequest(CRONTAB_LIST_COMMAND));
    if (!outcome) return err(outcome.error());
    return crontab_listing(*outcome);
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

std::string crontab_checked_save_command(std::string_view expected) {
    // One line for sh, whatever the user's login shell; no "!" (csh expands it even between
    // single quotes). The standard input is read to its end either way, so its writer never
    // meets a closed channel.
    const std::string sha = sha256_hex(expected);
    const std::string ck = posix_cksum(expected);
    return "sh -c 'l() { crontab -l 2>/dev/null; }; "
           "if command -v sha256sum >/dev/null 2>&1; then set -- $(l | sha256sum); w=" +
           sha +
           "; c=$1; "
           "elif command -v shasum >/dev/null 2>&1; then set -- $(l | shasum -a 256); w=" +
           sha +
           "; c=$1; "
           "else set -- $(l | cksum); w=\"" +
           ck +
           "\"; c=\"$1 $2\"; fi; "
           "if [ \"$c\" = \"$w\" ]; then exec crontab -; fi; cat >/dev/null; echo " +
           CRONTAB_CHANGED_MARK + "'";
}

Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content,
                          const std::optional<std::string>& expected) {
    std::string command =
        expected ? crontab_checked_save_command(*expected) : std::string(CRONTAB_SAVE_COMMAND);
    auto out = run_tool(ssh, tab_id, ExecRequest(std::move(command), std::move(content)))
                   .and_then(command_output);
    if (!out) return err(out.error());
    if (expected && trim(*out) == CRONTAB_CHANGED_MARK)
        return err(std::string(CRONTAB_CONFLICT) +
                   "The crontab changed on the server since it was loaded");
    return {};
}

}  // namespace kd::remote
