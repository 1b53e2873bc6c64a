#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {
class SshManager;
}

namespace kd::remote {

struct ExecOutcome;

// One non-blank crontab line: a job (five time fields and a command), a shortcut job
// ("@daily cmd"), either of them possibly disabled by a leading "#", or a verbatim line
// (comments, environment settings, anything else).
struct CronEntry {
    bool enabled = false;
    std::string raw_line;  // as received, without its line ending
    std::string schedule;
    std::string command;
    std::string description;
    bool is_comment = false;
};

struct CrontabList {
    std::vector<CronEntry> entries;
    std::string raw_text;  // the listing exactly as received
};

CronEntry parse_crontab_line(std::string_view line);
// One entry per non-blank line, in order.
std::vector<CronEntry> parse_crontab(std::string_view text);

inline constexpr const char* CRONTAB_LIST_COMMAND = "crontab -l 2>&1";
inline constexpr const char* CRONTAB_SAVE_COMMAND = "crontab -";
// The start of the error of a save refused because the crontab is no longer what was loaded.
inline constexpr const char* CRONTAB_CONFLICT = "CRONTAB_CONFLICT: ";

// The one remote command that installs its standard input as the crontab only when the
// crontab on the server is still `expected` (compared by SHA-256, or by the POSIX `cksum`
// where no SHA-256 tool is found), and otherwise prints CRONTAB_CHANGED_MARK and installs
// nothing.
std::string crontab_checked_save_command(std::string_view expected);
inline constexpr const char* CRONTAB_CHANGED_MARK = "KELDARION-CRONTAB-CHANGED";
// What `cksum` prints for `data`: its CRC and its length, separated by one space.
std::string posix_cksum(std::string_view data);

// The empty listing when the user has no crontab: the tool failed and said only that.
// Anything else it said while failing is the runner's exit-status error.
Result<CrontabList> crontab_listing(const ExecOutcome& outcome);

Result<CrontabList> crontab_list(SshManager& ssh, const std::string& tab_id);
// Installs `content` byte for byte; the tool's complaint is the error when it refuses it. With
// `expected`, only when the crontab on the server is still that text, checked in the same
// remote command that installs it; otherwise "CRONTAB_CONFLICT: The crontab changed on the
// server since it was loaded".
Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content,
                          const std::optional<std::string>& expected = std::nullopt);

}  // namespace kd::remote
