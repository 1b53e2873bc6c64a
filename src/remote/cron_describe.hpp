#pragma once

// Short English descriptions of crontab schedules. A few common patterns get a sentence;
// anything else is echoed back. Pure; every input gives a text.

#include <cstdint>
#include <string>
#include <string_view>

namespace kd::remote {

std::string describe_schedule(std::string_view minute, std::string_view hour,
                              std::string_view day_of_month, std::string_view month,
                              std::string_view day_of_week);
std::string describe_shortcut(std::string_view word);
// Day names of a day-of-week field ("1-5" gives "Mon–Fri").
std::string describe_field_list(std::string_view text);
std::string format_hour_12h(std::uint32_t hour);
std::string format_time_12h(std::uint32_t hour, std::uint32_t minute);

}  // namespace kd::remote
