#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "crypto/crypto.hpp"
#include "session_store/records.hpp"
#include "ssh/connect_cancel.hpp"
#include "ssh/ssh_reactor.hpp"
#include "ssh/ssh_transport.hpp"

namespace kd {

class EventSink;
class HostKeyState;
class OutputSink;
class SshManager;
class StoreHandle;

// "~/" and "~\" lead to the user's home folder; any other text is returned as it is.
Result<std::filesystem::path> resolve_key_path(const std::string& path);
// Why the key file at `path` (as a session holds it) could not be used by a connect, or
// nothing when it is a readable file. Reads no content: a check for the session dialog.
std::optional<std::string> key_file_problem(const std::string& path);
// The key file decoded without a passphrase; never prompts.
Result<SshKeyPtr> load_private_key(const std::filesystem::path& path);

// A libssh session whose own configuration and known-hosts files are never read.
Result<SshSessionPtr> new_client_session();

// The ciphers offered, best first: the SSH library's default set, with AES-GCM ahead of
// chacha20-poly1305 when the processor has AES instructions (it is then the faster of the two).
std::string cipher_preference(bool aes_in_hardware);
// Whether this processor advertises AES instructions.
bool cpu_has_aes();

// Authenticates `username` on a connected session by the session's method; a cancel stops it
// before its next message to the server.
Result<void> authenticate_user(ssh_session s, const std::string& username, const AuthMethod& method,
                               const std::optional<SecretString>& password, const ConnectWaits& w);

// What a connect uses of the app.
struct ConnectContext {
    EventSink& events;
    OutputSink& output;  // the tab's terminal output
    StoreHandle& store;
    std::shared_ptr<SshManager> ssh;
    HostKeyState& host_keys;
};

struct ConnectRequest {
    std::string session_id;
    std::string tab_id;
    std::optional<SecretString> password_override;  // else the stored password
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    // Triggered when the tab is closed; the connect then stops in whatever step it is, closes
    // its socket and answers the cancel.
    std::shared_ptr<ConnectCancel> cancel;
};

// Opens the tab's terminal: the session from the vault, a new attempt replacing the tab's
// connection, transport, host key, authentication, the shell; then installs it if the attempt
// is still the tab's.
Result<void> open_ssh_session(const ConnectContext& ctx, ConnectRequest req);

}  // namespace kd
