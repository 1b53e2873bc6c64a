#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {
class SshManager;
}

namespace kd::remote {

// One row of "ps aux".
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string user;
    float cpu_percent = 0;
    float mem_percent = 0;
    std::uint64_t vsz_kb = 0;
    std::uint64_t rss_kb = 0;
    std::string stat;
    std::string started;
    std::string time;
    std::string command;  // the remaining columns joined by single spaces
};

inline constexpr const char* PROCESS_LIST_COMMAND = "ps aux --sort=-%cpu";
// The list's script for run_tool: PROCESS_LIST_COMMAND, ending with ToolMissing without ps.
std::string process_list_script();

// A line with fewer than 11 columns, or with an unreadable number, gives nothing (so does
// the header line).
std::optional<ProcessInfo> parse_process_line(std::string_view line);
// Fails with "Process list returned no usable entries" when no line gives a row.
Result<std::vector<ProcessInfo>> parse_process_list(std::string_view output);

// The checks of a kill that need no connection: the signal allow-list ("Invalid signal: {}")
// and a pid that names one process ("Invalid process id: {}"): 0 and values above the
// largest pid would make kill(1) signal a whole group or every process of the user.
Result<void> check_kill_request(std::string_view signal, std::uint32_t pid);

Result<std::vector<ProcessInfo>> process_list(SshManager& ssh, const std::string& tab_id);
// Checks the request, then runs "kill -{signal} {pid}"; answers "Signal {} sent to process {}",
// or "Not allowed to stop process {}" when the process is another user's.
Result<std::string> process_kill(SshManager& ssh, const std::string& tab_id,
                                 const std::string& signal, std::uint32_t pid);

}  // namespace kd::remote
