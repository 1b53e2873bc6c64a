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

// One row of the process list.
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

// The list's script for run_tool: "ps aux" (every ps takes "aux", BusyBox's ignores it; none
// sorts the same way, so the list is sorted here), ending with ToolMissing without ps.
std::string process_list_script();

// Where the fields stand in a ps table, by the names of its header line; -1 when it has none
// of that name. The command is the last column and takes the rest of the line.
struct PsColumns {
    int user = -1, pid = -1, cpu = -1, mem = -1, vsz = -1, rss = -1, stat = -1, started = -1,
        time = -1;
    int command = -1;
};
// The layout of procps' "ps aux": USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND.
inline constexpr PsColumns PS_AUX_COLUMNS{0, 1, 2, 3, 4, 5, 7, 8, 9, 10};
// A header holds a PID column and ends with the command's (COMMAND, CMD, ARGS).
std::optional<PsColumns> ps_columns(std::string_view header);

// A line with fewer columns than the layout, or with an unreadable number, gives nothing (so
// does a header line).
std::optional<ProcessInfo> parse_process_line(std::string_view line,
                                              const PsColumns& cols = PS_AUX_COLUMNS);
// The rows under the table's header (without one, in the layout of "ps aux"), busiest first;
// a field the table does not have is 0 or empty. Fails with "Process list returned no usable
// entries" when no line gives a row.
Result<std::vector<ProcessInfo>> parse_process_list(std::string_view output);

// The checks of a kill that need no connection: the signal allow-list ("Invalid signal: {}")
// and a pid that names one process ("Invalid process id: {}"): 0 and values above the
// largest pid would make kill(1) signal a whole group or every process of the user.
Result<void> check_kill_request(std::string_view signal, std::uint32_t pid);

Result<std::vector<ProcessInfo>> process_list(SshManager& ssh, const std::string& tab_id);
// Checks the request, then runs "kill -{signal} {pid}"; answers "Signal {} sent to process {}",
// "Not allowed to stop process {}" when the process is another user's, or "Process {} has
// already ended" when there is none of that id.
Result<std::string> process_kill(SshManager& ssh, const std::string& tab_id,
                                 const std::string& signal, std::uint32_t pid);

}  // namespace kd::remote
