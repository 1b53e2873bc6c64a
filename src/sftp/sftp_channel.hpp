#pragma once

#include <memory>
#include <string_view>

#include "sftp/sftp_client.hpp"
#include "ssh/ssh_reactor.hpp"

namespace kd {

// Bytes handed to libssh per reactor turn, each way: the shell is pumped first on every turn,
// so a keystroke waits behind at most this much of a transfer.
inline constexpr std::size_t SFTP_TURN_WRITE_BYTES = 128 * 1024;
inline constexpr std::size_t SFTP_TURN_READ_BYTES = 512 * 1024;
// The channel's receive window kept open for the server: it bounds the bytes on their way to
// us, so it must outlast the moments this thread is not scheduled.
inline constexpr std::uint32_t SFTP_CHANNEL_WINDOW = 8 * 1024 * 1024;
// READ data asked for and not yet answered while someone types on the connection.
inline constexpr std::uint64_t SFTP_TYPING_READ_BYTES = 256 * 1024;

// The server answered the "sftp" subsystem request with a refusal: it has no SFTP server.
inline constexpr std::string_view SFTP_NOT_OFFERED =
    "The server offers no SFTP: it refused the \"sftp\" subsystem. The terminal and the other "
    "tools still work.";

// On the reactor thread (a job): opens a session channel for the "sftp" subsystem and adds
// the client that carries it. The returned engine reports through `wait_stream` whether the
// channel opened. The channel lives while the engine does and the connection holds.
std::shared_ptr<SftpClient> start_sftp_channel(SshReactor& reactor);

}  // namespace kd
