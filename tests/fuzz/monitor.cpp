// The monitor script's output, whole and section by section.
#include "remote/monitor.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace r = kd::remote;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)r::parse_monitor_output(text);
    // Each section reader on its own, the text cut at its first line feed for the two CPU samples.
    auto cut = text.find('\n');
    auto first = text.substr(0, cut);
    auto second = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    (void)r::parse_cpu_percent(first, second);
    r::SystemMetrics m;
    r::parse_memory(text, m);
    (void)r::parse_disks(text);
    (void)r::parse_load_average(text);
    (void)r::parse_uptime_seconds(text);
    return 0;
}
