#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

namespace kd {

// Said when the server will not open another session channel on a connection that is up.
// Servers differ in why (a per-connection limit, a server that allows only the shell's), so
// only the server's own words say more.
inline constexpr std::string_view kSessionRefused =
    "the server refused another session on this connection";

// The library has just reported that the server refused to open a channel (the connection is
// still up).
bool channel_refused(ssh_session s);

// Why a session channel could not be opened on `s`, just after the library reported it. A
// refusal by the server is said as such, with the server's own words after it; anything else
// is the library's text.
std::string channel_open_error(ssh_session s);

}  // namespace kd
