#pragma once

// The shell's own commands ("plugin:dialog.open", "plugin:fs.readText", ...): native dialogs,
// the text files the user picked or dropped, and links handed to the desktop.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell_policy.hpp"

namespace kd {

struct Shell;

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Main thread only. Answers through the bridge, now or when the dialog or file work ends;
// an unknown name gets "Command {name} not found".
void run_plugin(Shell& s, const shell::IpcRequest& req);

// Hands `url` to the desktop's default handler (never a shell command line). The caller has
// checked it with shell::is_external_link_allowed.
Result<void> open_external(const std::string& url);

// The text-file plug-ins' file work, off the main thread. Reads must be UTF-8; writes
// replace the target atomically through replace_user_file.
Result<std::string> read_text_file(const std::string& path);
Result<void> write_text_file(const std::string& path, std::string_view contents);

}  // namespace kd
