/*
 * Turns the five fields of a crontab schedule, or an @ shortcut, into a short English phrase.
 * describe_schedule tries its patterns from top to bottom and returns the first that fits, else
 * echoes the fields joined by spaces. Day and month numbers are named through lookup tables and
 * hours through the 12-hour formatters, so no input is rejected.
 */
#include "remote/cron_describe.hpp"

#include <array>
#include <optional>

#include "remote/text.hpp"

namespace kd::remote {

namespace {

constexpr std::string_view kEnDash = "\u2013";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The step N of "*/N" when it is a number above 0.
std::optional<std::uint32_t> positive_step(std::string_view field) {
    if (!starts_with(field, "*/")) return std::nullopt;
    auto n = parse_u32(field.substr(2));
    if (!n || *n == 0) return std::nullopt;
    return n;
}

std::string day_name(std::string_view piece) {
    static constexpr std::array<std::string_view, 8> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat", "Sun"};
    // Crontab reads both 0 and 7 as Sunday, hence eight entries. Multi-digit or named pieces such
    // as "mon" pass through unchanged.
    if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '7')
        return std::string(kDays[piece[0] - '0']);
    return std::string(piece);
}

std::string month_name(std::string_view mon) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // Only the exact decimal text 1 to 12 matches, so "01" or "jan" is echoed as written.
        if (mon == std::to_string(i + 1)) return std::string(kMonths[i]);
    }
    return std::string(mon);
}

}  // namespace

std::string format_hour_12h(std::uint32_t hour) {
    if (hour == 0) return "12 AM";
    if (hour < 12) return std::to_string(hour) + " AM";
    if (hour == 12) return "12 PM";
    return std::to_string(hour - 12) + " PM";
}

std::string format_time_12h(std::uint32_t hour, std::uint32_t minute) {
    // Hour 0 shows as 12, and 13 and above drop 12: hour 14, minute 5 gives "2:05 PM".
    std::uint32_t h = hour == 0 ? 12 : hour <= 12 ? hour : hour - 12;
    std::string mm = std::to_string(minute);
    if (mm.size() < 2) mm.insert(0, "0");
    return std::to_string(h) + ":" + mm + (hour < 12 ? " AM" : " PM");
}

std::string describe_field_list(std::string_view text) {
    // Only a range of exactly two pieces is named; "1-2-3" has three and falls to the list or
    // single-name branch.
    if (contains(text, "-")) {
        auto pieces = split_on(text, "-");
        if (pieces.size() == 2)
            return day_name(pieces[0]) + std::string(kEnDash) + day_name(pieces[1]);
    }
    if (contains(text, ",")) {
        std::string out;
        for (auto piece : split_on(text, ",")) {
            if (!out.empty()) out += ", ";
            out += day_name(piece);
        }
        return out;
    }
    return day_name(text);
}

std::string describe_schedule(std::string_view m, std::string_view h, std::string_view dom,
                              std::string_view mon, std::string_view dow) {
    // The checks run from most to least specific, and their order matters: "0 * * * *" must reach
    // "Every hour" before the wider "Every hour at :" test below.
    const bool h_any = h == "*", dom_any = dom == "*", mon_any = mon == "*", dow_any = dow == "*";
    const bool daily_fields = dom_any && mon_any && dow_any;
    if (m == "*" && h_any && daily_fields) return "Every minute";
    if (auto n = positive_step(m); n && h_any && daily_fields)
        return "Every " + std::to_string(*n) + " minutes";
    if (m == "0" && h_any && daily_fields) return "Every hour";
    // Any minute field without a star lands here, lists included: "5,35 * * * *" gives "Every hour
    // at :5,35".
    if (!contains(m, "*") && h_any && daily_fields) return "Every hour at :" + std::string(m);
    if (auto n = positive_step(h); m == "0" && n && daily_fields)
        return "Every " + std::to_string(*n) + " hours";
    // Only a plain hour range with a restricted weekday qualifies: "0 9-17 * * 1-5" gives "Hourly
    // 9 AM – 5 PM, Mon–Fri".
    if (m == "0" && contains(h, "-") && !contains(h, "/") && dom_any && mon_any && !dow_any) {
        auto range = split_on(h, "-");
        auto a = range.size() == 2 ? parse_u32(range[0]) : std::nullopt;
        auto b = range.size() == 2 ? parse_u32(range[1]) : std::nullopt;
        if (a && b) {
            return "Hourly " + format_hour_12h(*a) + " " + std::string(kEnDash) + " " +
                   format_hour_12h(*b) + ", " + describe_field_list(dow);
        }
    }
    // From here on, minute and hour must both parse as numbers; "30 6 * * 1" gives "Every Mon at
    // 6:30 AM".
    auto minute = parse_u32(m), hour = parse_u32(h);
    if (minute && hour) {
        const bool midnight = *minute == 0 && *hour == 0;
        const std::string time = format_time_12h(*hour, *minute);
        if (daily_fields) return midnight ? "Every day at midnight" : "Every day at " + time;
        if (dom_any && mon_any) return "Every " + describe_field_list(dow) + " at " + time;
        if (mon_any && dow_any) {
            // "0 0 1 * *" gives "First of every month at midnight".
            if (dom == "1")
                return midnight ? "First of every month at midnight"
                                : "First of every month at " + time;
            return "Day " + std::string(dom) + " of every month at " + time;
        }
        // A set day of month and month with any weekday gives a date: "0 9 25 12 *" gives "Every
        // Dec 25 at 9:00 AM".
        if (!dom_any && !mon_any && dow_any)
            return "Every " + month_name(mon) + " " + std::string(dom) + " at " + time;
    }
    // Anything unmatched is echoed as its five fields separated by single spaces.
    return std::string(m) + " " + std::string(h) + " " + std::string(dom) + " " + std::string(mon) +
           " " + std::string(dow);
}

std::string describe_shortcut(std::string_view word) {
    if (word == "@reboot") return "At reboot";
    if (word == "@yearly" || word == "@annually") return "Once a year (Jan 1, midnight)";
    if (word == "@monthly") return "Once a month (1st, midnight)";
    if (word == "@weekly") return "Once a week (Sunday, midnight)";
    if (word == "@daily" || word == "@midnight") return "Once a day at midnight";
    if (word == "@hourly") return "Once an hour";
    // Unknown words such as "@foo" are returned as written.
    return std::string(word);
}

}  // namespace kd::remote
