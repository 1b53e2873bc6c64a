#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {
class SshManager;
}

namespace kd::remote {

struct DiskPartition {
    std::string filesystem;
    std::string mount_point;
    float total_gb = 0;
    float used_gb = 0;
    float used_percent = 0;
};

struct SystemMetrics {
    float cpu_percent = 0;
    std::uint64_t memory_used_mb = 0;
    std::uint64_t memory_total_mb = 0;
    float memory_percent = 0;
    std::vector<DiskPartition> disk_partitions;
    std::array<float, 3> load_average{0, 0, 0};
    std::uint64_t uptime_seconds = 0;
    std::uint32_t process_count = 0;
    std::string hostname;
    std::string kernel;
};

inline constexpr std::chrono::seconds MONITOR_TIMEOUT{15};

// The one script of a snapshot: eight sections separated by NUL "---SECTION---" NUL.
extern const std::string_view MONITOR_SCRIPT;

// The readers of the sections; none fails, what cannot be read gives 0 or nothing.
float parse_cpu_percent(std::string_view first_sample, std::string_view second_sample);
void parse_memory(std::string_view section, SystemMetrics& m);
std::vector<DiskPartition> parse_disks(std::string_view section);
std::array<float, 3> parse_load_average(std::string_view section);
std::uint64_t parse_uptime_seconds(std::string_view section);

// Fails with "Unexpected output format: got {} sections, expected 8".
Result<SystemMetrics> parse_monitor_output(std::string_view output);

// Fails with "Timed out collecting system metrics" when the run takes longer than
// MONITOR_TIMEOUT (the wait for the tab's lock not counted).
Result<SystemMetrics> monitor_collect(SshManager& ssh, const std::string& tab_id);

}  // namespace kd::remote
