#pragma once

#include <span>

#include "lib/dispatch.hpp"

namespace kd {

// sftp_open, sftp_list_dir, sftp_read_file, sftp_write_file, sftp_mkdir, sftp_rename.
std::span<const CommandDef> sftp_commands();

}  // namespace kd
