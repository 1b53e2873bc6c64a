#include "remote/process.hpp"

#include <algorithm>
#include <array>

#include "remote/exec.hpp"
#include "remote/text.hpp"

namespace kd::remote {

namespace {

constexpr std::array<std::string_view, 15> kSignals = {"TERM", "KILL", "HUP", "INT", "QUIT",
                                                       "STOP", "CONT", "1",   "2",   "3",
                                                       "9",    "15",   "17",  "19",  "23"};
constexpr std::uint32_t kMaxPid = 2147483647;

}  // namespace

std::optional<ProcessInfo> parse_process_line(std::string_view line) {
    auto cols = split_ws(line);
    if (cols.size() < 11) return std::nullopt;
    ProcessInfo p;
    auto pid = parse_u32(cols[1]);
    if (!pid) return std::nullopt;
    auto cpu = parse_f32(cols[2]);
    if (!cpu) return std::nullopt;
    auto mem = parse_f32(cols[3]);
    if (!mem) return std::nullopt;
    auto vsz = parse_u64(cols[4]);
    if (!vsz) return std::nullopt;
    auto rss = parse_u64(cols[5]);
    if (!rss) return std::nullopt;
    p.pid = *pid;
    p.user = cols[0];
    p.cpu_percent = *cpu;
    p.mem_percent = *mem;
    p.vsz_kb = *vsz;
    p.rss_kb = *rss;
    p.stat = cols[7];
    p.started = cols[8];
    p.time = cols[9];
    for (std::size_t i = 10; i < cols.size(); ++i) {
        if (i > 10) p.command += ' ';
        p.command += cols[i];
    }
    return p;
}

Result<std::vector<ProcessInfo>> parse_process_list(std::string_view output) {
    std::vector<ProcessInfo> rows;
    for (auto line : split_lines(output)) {
        if (auto p = parse_process_line(line)) rows.push_back(std::move(*p));
    }
    if (rows.empty()) return err("Process list returned no usable entries");
    return rows;
}

Result<void> check_kill_request(std::string_view signal, std::uint32_t pid) {
    if (std::find(kSignals.begin(), kSignals.end(), signal) == kSignals.end()) {
        return err("Invalid signal: " + std::string(signal));
    }
    if (pid == 0 || pid > kMaxPid) return err("Invalid process id: " + std::to_string(pid));
    return {};
}

std::string process_list_script() { return script_needs("ps") + "; " + PROCESS_LIST_COMMAND; }

namespace {

std::string process_kill_script(std::string_view signal, std::uint32_t pid) {
    // kill says only that it failed: a process that is still there is another user's.
    const std::string p = std::to_string(pid);
    return "kill -" + std::string(signal) + " " + p + " && return 0; s=$?; { [ -e /proc/" + p +
           " ] || ps -p " + p + " >/dev/null 2>&1; } && " + script_return(ToolStatus::NotAllowed) +
           "; return $s";
}

}  // namespace

Result<std::vector<ProcessInfo>> process_list(SshManager& ssh, const std::string& tab_id) {
    auto out = run_tool(ssh, tab_id, ExecRequest(process_list_script())).and_then(tool_output);
    if (!out) return err(out.error());
    return parse_process_list(*out);
}

Result<std::string> process_kill(SshManager& ssh, const std::string& tab_id,
                                 const std::string& signal, std::uint32_t pid) {
    if (auto ok = check_kill_request(signal, pid); !ok) return err(ok.error());
    const std::string pid_text = std::to_string(pid);
    auto run = run_tool(ssh, tab_id, ExecRequest(process_kill_script(signal, pid)));
    if (!run) return err(run.error());
    if (run->is(ToolStatus::NotAllowed)) return err("Not allowed to stop process " + pid_text);
    if (auto out = tool_output(*run); !out) return err(out.error());
    return "Signal " + signal + " sent to process " + pid_text;
}

}  // namespace kd::remote
