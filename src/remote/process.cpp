/*
 * Lists and signals a host's processes. The list is "ps aux" run by run_tool. Its header, when one
 * is found, tells where each column stands; otherwise procps' layout is assumed. Each further line
 * becomes a row, and the rows are sorted by CPU share. A kill is checked here first, then run by a
 * script whose statuses NotAllowed and Gone process_kill turns into answers of its own.
 */
#include "remote/process.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "remote/exec.hpp"
#include "remote/text.hpp"

namespace kd::remote {

namespace {

// The allow-list of check_kill_request: signal names and numbers.
constexpr std::array<std::string_view, 15> kSignals = {"TERM", "KILL", "HUP", "INT", "QUIT",
                                                       "STOP", "CONT", "1",   "2",   "3",
                                                       "9",    "15",   "17",  "19",  "23"};
// The largest signed 32-bit value.
constexpr std::uint32_t kMaxPid = 2147483647;

}  // namespace

// A later column of the same name replaces an earlier one. BusyBox's "PID USER TIME COMMAND" gives
// pid 0, user 1, time 2, command 3, and -1 for the rest. A line without PID, or not ending in a
// command column, is no header.
std::optional<PsColumns> ps_columns(std::string_view header) {
    auto names = split_ws(header);
    if (names.empty()) return std::nullopt;
    PsColumns c;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view n = names[i];
        const int at = static_cast<int>(i);
        if (n == "USER" || n == "UID")
            c.user = at;
        else if (n == "PID")
            c.pid = at;
        else if (n == "%CPU")
            c.cpu = at;
        else if (n == "%MEM")
            c.mem = at;
        else if (n == "VSZ" || n == "VSIZE")
            c.vsz = at;
        else if (n == "RSS")
            c.rss = at;
        else if (n == "STAT" || n == "S")
            c.stat = at;
        else if (n == "START" || n == "STARTED" || n == "STIME")
            c.started = at;
        else if (n == "TIME")
            c.time = at;
    }
    const std::string_view last = names.back();
    if (c.pid < 0 || !(last == "COMMAND" || last == "CMD" || last == "ARGS")) return std::nullopt;
    c.command = static_cast<int>(names.size()) - 1;
    return c;
}

// The numbers are read in the order pid, %CPU, %MEM, VSZ, RSS, and the first unreadable one ends
// the line; this is how a header line ("PID") is turned away. "root 1 0.0 0.1 1000 200 ? Ss 10:00
// 0:01 /sbin/init splash" gives pid 1 and command "/sbin/init splash". Runs of blanks inside a
// command become single spaces.
std::optional<ProcessInfo> parse_process_line(std::string_view line, const PsColumns& c) {
    auto cols = split_ws(line);
    if (c.command < 0 || cols.size() < static_cast<std::size_t>(c.command) + 1) return std::nullopt;
    const auto col = [&](int i) { return i < 0 ? std::string_view() : cols[i]; };
    // A column the table lacks reads as 0; one it has must hold a number.
    const auto number = [&](int i, auto parse, auto& into) {
        if (i < 0) return true;
        auto v = parse(cols[i]);
        if (v) into = *v;
        return v.has_value();
    };
    ProcessInfo p;
    bool ok = number(c.pid, parse_u32, p.pid) && number(c.cpu, parse_f32, p.cpu_percent) &&
              number(c.mem, parse_f32, p.mem_percent) && number(c.vsz, parse_u64, p.vsz_kb) &&
              number(c.rss, parse_u64, p.rss_kb);
    if (!ok || c.pid < 0) return std::nullopt;
    p.user = col(c.user);
    p.stat = col(c.stat);
    p.started = col(c.started);
    p.time = col(c.time);
    for (std::size_t i = static_cast<std::size_t>(c.command); i < cols.size(); ++i) {
        if (!p.command.empty()) p.command += ' ';
        p.command += cols[i];
    }
    return p;
}

// Only the first line that reads as a header sets the layout. Lines before it are read in procps'
// layout, so a greeting with too few words gives nothing. NaN is keyed as minus infinity because
// it compares false both ways and would break the ordering stable_sort needs. Equal shares keep
// ps's order.
Result<std::vector<ProcessInfo>> parse_process_list(std::string_view output) {
    std::vector<ProcessInfo> rows;
    PsColumns layout = PS_AUX_COLUMNS;
    bool header_seen = false;
    for (auto line : split_lines(output)) {
        if (!header_seen) {
            if (auto h = ps_columns(line)) {
                layout = *h;
                header_seen = true;
                continue;
            }
        }
        if (auto p = parse_process_line(line, layout)) rows.push_back(std::move(*p));
    }
    if (rows.empty()) return err("Process list returned no usable entries");
    // Busiest first; a share that is not a number goes last.
    const auto key = [](const ProcessInfo& p) {
        return std::isnan(p.cpu_percent) ? -std::numeric_limits<float>::infinity() : p.cpu_percent;
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const ProcessInfo& a, const ProcessInfo& b) { return key(a) > key(b); });
    return rows;
}

// The signal must match exactly, so "term" is refused. A pid of 0, or anything above kMaxPid, is
// refused as well.
Result<void> check_kill_request(std::string_view signal, std::uint32_t pid) {
    if (std::find(kSignals.begin(), kSignals.end(), signal) == kSignals.end()) {
        return err("Invalid signal: " + std::string(signal));
    }
    if (pid == 0 || pid > kMaxPid) return err("Invalid process id: " + std::to_string(pid));
    return {};
}

namespace {

// kd_needs ends the run with ToolMissing when ps is absent; kd_run gives ps's own status.
constexpr std::string_view kProcessListScript = R"(
kd_needs ps || return;
kd_run ps aux
)";

// kill says only that it failed: a process that is still there is another user's, and one
// that is not has ended.
constexpr std::string_view kProcessKillScript = R"(
e=$(kill -{{signal}} {{pid}} 2>&1) && return 0;
s=$?;
if [ -e /proc/{{pid}} ] || ps -p {{pid}} >/dev/null 2>&1; then return $kd_not_allowed; fi;
case $e in *"No such process"*) return $kd_gone;; esac;
printf '%s\n' "$e" >&2;
return $s
)";

// Both values go in as single-quoted words. The script answers 0 when kill succeeds and NotAllowed
// when the process is still there afterwards. It answers Gone when kill said "No such process",
// and otherwise kill's own status, with kill's message on standard error.
std::string process_kill_script(std::string_view signal, std::uint32_t pid) {
    return script_text(kProcessKillScript,
                       {{"signal", std::string(signal)}, {"pid", std::to_string(pid)}});
}

}  // namespace

std::string process_list_script() { return script_text(kProcessListScript); }

// Connection and status errors pass on with the text run_tool or tool_output gave them.
Result<std::vector<ProcessInfo>> process_list(SshManager& ssh, const std::string& tab_id) {
    auto out = run_tool(ssh, tab_id, ExecRequest(process_list_script())).and_then(tool_output);
    if (!out) return err(out.error());
    return parse_process_list(*out);
}

// The request is checked before anything is sent, so a refused signal or pid never reaches the
// server. NotAllowed and Gone are tested before tool_output, which would turn them into a bare
// "Command exited with status". A status-0 run's data is not used.
Result<std::string> process_kill(SshManager& ssh, const std::string& tab_id,
                                 const std::string& signal, std::uint32_t pid) {
    if (auto ok = check_kill_request(signal, pid); !ok) return err(ok.error());
    const std::string pid_text = std::to_string(pid);
    auto run = run_tool(ssh, tab_id, ExecRequest(process_kill_script(signal, pid)));
    if (!run) return err(run.error());
    if (run->is(ToolStatus::NotAllowed)) return err("Not allowed to stop process " + pid_text);
    if (run->is(ToolStatus::Gone)) return err("Process " + pid_text + " has already ended");
    if (auto out = tool_output(*run); !out) return err(out.error());
    return "Signal " + signal + " sent to process " + pid_text;
}

}  // namespace kd::remote
