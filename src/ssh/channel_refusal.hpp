#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

namespace kd {

// Said when the server will not open another session channel on a connection that is up.
inline constexpr std::string_view kSessionRefused =
    "the server refused another session on this connection; its MaxSessions setting is the "
    "usual cause";

// Why a session channel could not be opened on `s`, just after the library reported it. A
// refusal by the server names the usual cause with the server's own words after it; anything
// else is the library's text.
std::string channel_open_error(ssh_session s);

}  // namespace kd
