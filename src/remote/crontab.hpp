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

// The start of the error of a save refused because the crontab is no longer what was loaded.
inline constexpr const char* CRONTAB_CONFLICT = "CRONTAB_CONFLICT: ";
// The start of the error of a checked save on a server that has no way to compare crontabs.
inline constexpr const char* CRONTAB_UNCHECKED = "CRONTAB_UNCHECKED: ";

// The save's script (see run_tool): stages its input (`content`) in a private temporary folder
// on the server and installs it only when it is `content` byte for byte, else it ends with
// InputChanged, or NotStaged when it cannot be staged; with `expected`, only when the crontab on
// the server is still that text (compared by SHA-256, or by the POSIX `cksum` where no SHA-256
// tool is found), else it ends with Changed, or with CannotCheck on a server with none of the
// three tools; with NotAllowed when the tool refuses the account.
std::string crontab_save_script(std::string_view content,
                                const std::optional<std::string>& expected);
// What `cksum` prints for `data`: its CRC and its length, separated by one space.
std::string posix_cksum(std::string_view data);

// Both answer "Not allowed to use crontab on this server" when the tool refuses the account.
Result<CrontabList> crontab_list(SshManager& ssh, const std::string& tab_id);
// Installs `content` byte for byte, or nothing ("The crontab was not saved: …", saying why, when
// the server did not receive it whole); the tool's complaint is the error when it refuses it. With
// `expected`, only when the crontab on the server is still that text, checked in the same
// remote command that installs it; otherwise "CRONTAB_CONFLICT: The crontab changed on the
// server since it was loaded", or, where the server cannot compare, "CRONTAB_UNCHECKED: Cannot
// check whether the crontab changed since it was loaded: the server has none of sha256sum,
// shasum or cksum".
Result<void> crontab_save(SshManager& ssh, const std::string& tab_id, std::string content,
                          const std::optional<std::string>& expected = std::nullopt);

}  // namespace kd::remote
