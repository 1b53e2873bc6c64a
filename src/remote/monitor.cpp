#include "remote/monitor.hpp"

#include <algorithm>
#include <optional>

#include "remote/exec.hpp"
#include "remote/text.hpp"

namespace kd::remote {

namespace {

using namespace std::string_view_literals;

// The sv suffix keeps the two NUL bytes inside the view; a plain character-pointer literal would
// end at the first one.
constexpr std::string_view kMarker = "\0---SECTION---\0"sv;

// One cpu line of /proc/stat: how many numbers it held, their sum, and that sum less the idle and
// iowait counters.
struct CpuSample {
    std::size_t count = 0;
    std::uint64_t total = 0;
    std::uint64_t busy = 0;
};

// Word 0 is the label, and words that are no number are dropped. "cpu 10 0 5 80 5" gives total
// 100, idle 80 + 5, busy 15.
CpuSample read_cpu_sample(std::string_view section) {
    auto words = split_ws(trim(section));
    std::vector<std::uint64_t> n;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (auto v = parse_u64(words[i])) n.push_back(*v);
    }
    CpuSample s{n.size(), 0, 0};
    for (auto v : n) s.total += v;
    if (n.size() < 4) return s;
    std::uint64_t idle = n[3] + (n.size() > 4 ? n[4] : 0);
    s.busy = s.total > idle ? s.total - idle : 0;
    return s;
}

}  // namespace

const std::string_view MONITOR_SCRIPT =
    "head -1 /proc/stat; printf '\\0---SECTION---\\0'; sleep 0.3; head -1 /proc/stat; "
    "printf '\\0---SECTION---\\0'; free -m 2>/dev/null || echo 'N/A'; printf "
    "'\\0---SECTION---\\0'; "
    "df -P 2>/dev/null | tail -n +2; printf '\\0---SECTION---\\0'; uptime 2>/dev/null; "
    "printf '\\0---SECTION---\\0'; hostname 2>/dev/null; printf '\\0---SECTION---\\0'; uname -r "
    "2>/dev/null; "
    "printf '\\0---SECTION---\\0'; ls -1d /proc/[0-9]* 2>/dev/null | wc -l";

// With a at total 100, busy 15 and b at total 200, busy 45, the share is 30 / 100, so 30. A
// counter that did not grow, or a line under four numbers, gives 0 instead of a division by zero,
// and the result never passes 100.
float parse_cpu_percent(std::string_view first_sample, std::string_view second_sample) {
    CpuSample a = read_cpu_sample(first_sample), b = read_cpu_sample(second_sample);
    if (a.count < 4 || b.count < 4 || b.total <= a.total) return 0;
    std::uint64_t busy = b.busy > a.busy ? b.busy - a.busy : 0;
    float share = static_cast<float>(busy) / static_cast<float>(b.total - a.total) * 100.0f;
    return std::min(100.0f, share);
}

// Total and used megabytes are words 1 and 2 of the "Mem:" line of free -m; a later such line
// replaces an earlier one. "N/A" or no such line leaves all three values 0. 8000 and 2000 give 25.
void parse_memory(std::string_view section, SystemMetrics& m) {
    std::uint64_t total = 0, used = 0;
    for (auto line : split_lines(trim(section))) {
        if (line.substr(0, 4) != "Mem:") continue;
        auto words = split_ws(line);
        if (words.size() < 3) continue;
        total = parse_u64(words[1]).value_or(0);
        used = parse_u64(words[2]).value_or(0);
    }
    m.memory_total_mb = total;
    m.memory_used_mb = used;
    m.memory_percent =
        total == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(total) * 100.0f;
}

// The df -P columns are filesystem, 1024-byte blocks, used, available, capacity and mount point.
// Kilobytes divided by 1048576 give gigabytes, so 2097152 reads as 2.0. Lines under six words, or
// with an unreadable number, are skipped.
std::vector<DiskPartition> parse_disks(std::string_view section) {
    std::vector<DiskPartition> out;
    for (auto line : split_lines(trim(section))) {
        auto w = split_ws(line);
        if (w.size() < 6) continue;
        auto total = parse_f64(w[1]);
        auto used = parse_f64(w[2]);
        std::string_view pct = w[4];
        while (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
        auto percent = parse_f32(pct);
        if (!total || !used || !percent) continue;
        out.push_back({std::string(w[0]), std::string(w[5]), static_cast<float>(*total / 1048576.0),
                       static_cast<float>(*used / 1048576.0), *percent});
    }
    return out;
}

// 13 is the length of "load average:". "load average: 0.50, 0.40, 0.30" gives {0.5, 0.4, 0.3}, and
// fewer than three readable values give all zeros.
std::array<float, 3> parse_load_average(std::string_view section) {
    std::string_view text = trim(section);
    auto at = text.find("load average:");
    if (at == std::string_view::npos) return {0, 0, 0};
    std::vector<float> values;
    for (auto piece : split_on(text.substr(at + 13), ",")) {
        if (auto v = parse_f32(trim(piece))) values.push_back(*v);
    }
    if (values.size() < 3) return {0, 0, 0};
    return {values[0], values[1], values[2]};
}

// "up 2 days, 3:04, 1 user" keeps "2 days, 3:04, 1 ". The days give 172800 s, and "3:04" adds 3
// hours 4 minutes, so the result is 183840. A "5 min" piece gives 300, and text without "up "
// gives 0.
std::uint64_t parse_uptime_seconds(std::string_view section) {
    std::string_view text = trim(section);
    auto up = text.find("up ");
    if (up == std::string_view::npos) return 0;
    text = text.substr(up + 3);
    // Only the time part: the user count, and the load average of lines without one
    // (BusyBox), would read as a time.
    text = text.substr(0, text.find("user"));
    text = text.substr(0, text.find("load average"));

    std::uint64_t days = 0;
    if (auto d = text.find("day"); d != std::string_view::npos)
        days = parse_u64(trim(text.substr(0, d))).value_or(0) * 86400;
    std::uint64_t hours = 0, minutes = 0;
    for (auto raw : split_on(text, ",")) {
        std::string_view piece = trim(raw);
        if (contains(piece, ":")) {
            auto parts = split_on(piece, ":");
            if (parts.size() != 2) continue;
            hours = parse_u64(trim(parts[0])).value_or(0);
            minutes = parse_u64(trim(parts[1])).value_or(0);
        } else if (contains(piece, "min")) {
            std::string rest;
            for (auto part : split_on(piece, "min")) rest += part;
            minutes = parse_u64(trim(rest)).value_or(0);
        }
    }
    return hours * 3600 + days + minutes * 60;
}

// The script prints seven markers, so any other count of pieces is refused as a whole rather than
// read into the wrong fields.
Result<SystemMetrics> parse_monitor_output(std::string_view output) {
    auto s = split_on(output, kMarker);
    if (s.size() != 8) {
        return err("Unexpected output format: got " + std::to_string(s.size()) +
                   " sections, expected 8");
    }
    SystemMetrics m;
    m.cpu_percent = parse_cpu_percent(s[0], s[1]);
    parse_memory(s[2], m);
    m.disk_partitions = parse_disks(s[3]);
    m.load_average = parse_load_average(s[4]);
    m.uptime_seconds = parse_uptime_seconds(s[4]);
    m.hostname = trim(s[5]);
    m.kernel = trim(s[6]);
    m.process_count = parse_u32(trim(s[7])).value_or(0);
    return m;
}

// Errors of run_tool and tool_output pass on with their own text; only a time-out gets the text
// set here.
Result<SystemMetrics> monitor_collect(SshManager& ssh, const std::string& tab_id) {
    ExecRequest request{std::string(MONITOR_SCRIPT)};
    request.limit = MONITOR_TIMEOUT;
    request.timeout_text = "Timed out collecting system metrics";
    auto out = run_tool(ssh, tab_id, request).and_then(tool_output);
    if (!out) return err(out.error());
    return parse_monitor_output(*out);
}

}  // namespace kd::remote
