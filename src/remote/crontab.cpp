#include "remote/crontab.hpp"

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

Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content) {
    auto out = run_tool(ssh, tab_id, ExecRequest(CRONTAB_SAVE_COMMAND, std::move(content)))
                   .and_then(command_output);
    if (!out) return err(out.error());
    return {};
}

}  // namespace kd::remote
