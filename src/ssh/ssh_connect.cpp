#include "ssh/ssh_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/private_files.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "ssh/channel_refusal.hpp"
#include "ssh/host_key.hpp"
#include "ssh/server_greeting.hpp"
#include "ssh/shell_task.hpp"
#include "ssh/ssh_manager.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// What a connect answers when its tab was closed or a newer connect of the tab took over.
constexpr std::string_view kConnectCancelled =
    "SSH connection attempt was superseded or disconnected";

// How long a connect waits before it tries once more a connection the server dropped before
// the handshake (a server over its limit of connections not yet logged in).
constexpr auto kRetryPause = std::chrono::milliseconds(500);

int poll_ms_until(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 100));
}

bool peer_gone(ssh_session s) { return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

bool is_cancelled(const ConnectCancel* cancel) { return cancel && cancel->cancelled(); }

// Waits up to `ms` for `p` or the cancel.
void poll_or_cancel(pollfd p, const ConnectCancel* cancel, int ms) {
    pollfd fds[2] = {p, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, ms);
}

// What a step driven to its end came to. A cancelled step answers SSH_ERROR; the caller then
// reports the cancel.
struct Driven {
    int rc = SSH_ERROR;
    bool timed_out = false;  // the deadline passed before the server answered
};

template <class F>
Driven drive_nonblocking(ssh_session s, F&& step, SteadyClock::time_point deadline,
                         const ConnectCancel* cancel) {
    for (;;) {
        if (is_cancelled(cancel)) return {};
        int rc = step();
        if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) return {rc};
        // A peer that has gone leaves libssh answering "again" until the deadline.
        if (peer_gone(s)) return {};
        if (SteadyClock::now() >= deadline) return {rc, true};
        pollfd p{ssh_get_fd(s), POLLIN, 0};
        if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
        poll_or_cancel(p, cancel, poll_ms_until(deadline));
    }
}

// Waits for `fn`, run on a thread of its own, until `deadline` or the cancel. What cannot be
// interrupted (name resolution, an open on a hung mount) is left to finish there; its result
// is then dropped with the thread's state.
template <class T>
struct Detached {
    std::optional<T> value;
    bool timed_out = false;
    bool cancelled = false;
    std::string failed;  // the thread could not be started
};

template <class T, class F>
Detached<T> run_detached(F fn, SteadyClock::time_point deadline, const ConnectCancel* cancel) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
        bool cancelled = false;
    };
    auto state = std::make_shared<State>();
    Detached<T> out;
    try {
        std::thread([state, fn = std::move(fn)]() mutable {
            T v = fn();
            std::lock_guard lk(state->mu);
            state->value.emplace(std::move(v));
            state->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        out.failed = e.what();
        return out;
    }
    std::optional<ConnectCancel::Hook> hook;
    if (cancel)
        hook.emplace(cancel->on_cancel([state] {
            std::lock_guard lk(state->mu);
            state->cancelled = true;
            state->cv.notify_all();
        }));
    std::unique_lock lk(state->mu);
    if (!state->cv.wait_until(lk, deadline, [&] { return state->value || state->cancelled; }))
        out.timed_out = true;
    else if (state->cancelled)
        out.cancelled = true;
    else
        out.value = std::move(state->value);
    return out;
}

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// Refuses every passphrase question, so an encrypted key fails instead of prompting. The
// library asks only for an encrypted key, so being asked tells the user why the load failed.
int no_passphrase(const char*, char*, size_t, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

std::string session_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown error";
}

// A name's addresses, freed with it.
struct Addresses {
    int rc = 0;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{nullptr, &freeaddrinfo};
};

}  // namespace

Result<fs::path> resolve_key_path(const std::string& path) {
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        auto home = home_dir();
        if (!home) return err("Could not locate your home directory for the private key.");
        return *home / path.substr(2);
    }
    return fs::path(path);
}

namespace {

// Far above any private key; a file larger than this is something else.
constexpr off_t kMaxKeyFileBytes = 1 << 20;

std::optional<std::string> key_status_problem(const fs::path& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "Not a key file: " + path.string();
    if (st.st_size > kMaxKeyFileBytes) return "Too large for a key file: " + path.string();
    return std::nullopt;
}

std::optional<std::string> resolved_key_problem(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "Key file not found: " + path.string();
        return "Key file cannot be read: " + std::string(std::strerror(errno));
    }
    if (auto problem = key_status_problem(path, st)) return problem;
    if (::access(path.c_str(), R_OK) != 0)
        return "Key file cannot be read: " + std::string(std::strerror(errno));
    return std::nullopt;
}

// The file's bytes, read only when it is a regular file of a key's size: the open never waits
// for a writer (a FIFO) and the read never waits for a device.
Result<std::string> read_key_file(const fs::path& path) {
    if (auto problem = resolved_key_problem(path)) return err(*problem);
    // The path may have changed since the look: what was opened is checked again.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return err("Key file cannot be read: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return err("Key file cannot be read: " + std::string(std::strerror(errno)));
    if (auto problem = key_status_problem(path, st)) return err(*problem);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe_string(bytes);
            return err("Key file cannot be read: " + std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::optional<std::string> key_file_problem(const std::string& path) {
    auto resolved = resolve_key_path(path);
    if (!resolved) return resolved.error();
    return resolved_key_problem(*resolved);
}

Result<SshKeyPtr> load_private_key(const fs::path& path) {
    constexpr std::string_view kUnreadable =
        "Failed to load private key. Check the file exists and is readable.";
    auto bytes = read_key_file(path);
    if (!bytes) return err(std::string(kUnreadable) + " (" + bytes.error() + ")");
    ssh_key key = nullptr;
    bool asked_passphrase = false;
    int rc = ssh_pki_import_privkey_base64(bytes->c_str(), nullptr, &no_passphrase,
                                           &asked_passphrase, &key);
    wipe_string(*bytes);
    if (rc != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        if (asked_passphrase)
            return err(
                "This private key is protected by a passphrase, which Keldarion does not "
                "support");
        return err(std::string(kUnreadable));
    }
    return SshKeyPtr(key);
}

std::string cipher_preference(bool aes_in_hardware) {
    // The same algorithms the library offers by default; only the order differs.
    if (aes_in_hardware)
        return "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
               "aes256-ctr,aes192-ctr,aes128-ctr";
    return "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
           "aes256-ctr,aes192-ctr,aes128-ctr";
}

bool cpu_has_aes() {
    // x86 lists "flags", ARM "Features"; both name the instructions "aes".
    static const bool has = [] {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) continue;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::istringstream words(line.substr(colon + 1));
            std::string w;
            while (words >> w)
                if (w == "aes") return true;
            return false;
        }
        return false;
    }();
    return has;
}

Result<SshSessionPtr> new_client_session() {
    SshSessionPtr s(ssh_new());
    if (!s) return err("out of memory");
    // Neither the user's nor the system's SSH configuration may change host, port or user, or
    // run a proxy command; and host keys are ours alone.
    bool no = false;
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    const std::string ciphers = cipher_preference(cpu_has_aes());
    ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    return s;
}

TcpResult tcp_connect(const std::string& host, std::uint16_t port, SteadyClock::time_point deadline,
                      const ConnectCancel* cancel) {
    TcpResult out;
    // getaddrinfo cannot be interrupted: it runs on a thread of its own, which the connect
    // stops waiting for at the deadline.
    auto resolved = run_detached<Addresses>(
        [host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            Addresses found;
            found.rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
            found.list.reset(list);
            return found;
        },
        deadline, cancel);
    if (resolved.timed_out) {
        out.timed_out = true;
        return out;
    }
    if (resolved.cancelled) {
        out.cancelled = true;
        return out;
    }
    if (!resolved.value) {
        out.error = "Failed to resolve hostname " + host + " (" + resolved.failed + ")";
        return out;
    }
    if (resolved.value->rc != 0) {
        out.error =
            "Failed to resolve hostname " + host + " (" + gai_strerror(resolved.value->rc) + ")";
        return out;
    }
    std::string last_error = "no address";
    for (addrinfo* a = resolved.value->list.get(); a; a = a->ai_next) {
        UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last_error = os_error_text(errno);
            continue;
        }
        int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
            for (;;) {
                if (is_cancelled(cancel)) {
                    out.cancelled = true;
                    return out;
                }
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now())
                        .count();
                if (left <= 0) {
                    out.timed_out = true;
                    return out;
                }
                int pr = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
                if (pr > 0 && p[0].revents) break;
                if (pr < 0 && errno != EINTR) break;
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
            rc = soerr == 0 ? 0 : -1;
            errno = soerr;
        }
        if (rc != 0) {
            out.reset = errno == ECONNRESET;
            last_error = os_error_text(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char name[NI_MAXHOST] = "";
        getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
        out.fd = std::move(fd);
        out.address = name;
        return out;
    }
    out.error = "Failed to connect: " + last_error;
    return out;
}

namespace {

// The login methods named in the server's last refusal, as the protocol names them.
std::string method_names(int methods) {
    constexpr std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if (!(methods & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Why the server refused a login by `method` (one of SSH_AUTH_METHOD_*), when its answer says
// more than a refusal: it does not take the method at all, or it wants another one as well.
std::optional<std::string> refusal_cause(ssh_session s, int rc, int method, const char* what,
                                         const char* as_noun) {
    const int offered = ssh_userauth_list(s, nullptr);
    const std::string names = method_names(offered);
    if (names.empty()) return std::nullopt;
    if (rc == SSH_AUTH_PARTIAL)
        return std::string("The server also requires another login after the ") + as_noun +
               "; it asks for: " + names;
    if (!(offered & method))
        return std::string("The server does not accept ") + what + "; it accepts: " + names;
    return std::nullopt;
}

}  // namespace

Result<void> authenticate_user(ssh_session s, const std::string& username, const AuthMethod& method,
                               const std::optional<SecretString>& password,
                               SteadyClock::time_point deadline, const ConnectCancel* cancel) {
    if (method.type == AuthMethod::Type::Password) {
        if (!password) return err("No password stored for this session");
        auto done = drive_nonblocking(
            s, [&] { return ssh_userauth_password(s, username.c_str(), password->str().c_str()); },
            deadline, cancel);
        if (done.rc == SSH_AUTH_SUCCESS) return {};
        if (done.timed_out) return err("Auth failed: timed out waiting for the server");
        if (done.rc == SSH_AUTH_DENIED || done.rc == SSH_AUTH_PARTIAL) {
            if (auto cause =
                    refusal_cause(s, done.rc, SSH_AUTH_METHOD_PASSWORD, "passwords", "password"))
                return err(*cause);
        }
        // A server that ends the connection instead of answering (too many tries) refused it.
        if (done.rc == SSH_AUTH_DENIED || done.rc == SSH_AUTH_PARTIAL || peer_gone(s))
            return err("Password authentication rejected");
        return err("Auth failed: " + session_error(s));
    }

    auto path = resolve_key_path(method.path);
    if (!path) return err(path.error());
    // An open that hangs (a hung network mount) is left behind on its thread; the connect
    // answers at its deadline all the same.
    auto loaded = run_detached<Result<SshKeyPtr>>([p = *path] { return load_private_key(p); },
                                                  deadline, cancel);
    if (loaded.cancelled) return err(std::string(kConnectCancelled));
    if (loaded.timed_out)
        return err(
            "Failed to load private key. Check the file exists and is readable. (Opening it "
            "did not finish in time: " +
            path->string() + ")");
    if (!loaded.value) return err("Key load task failed: " + loaded.failed);
    if (!*loaded.value) return err(loaded.value->error());
    SshKeyPtr key = std::move(**loaded.value);
    // libssh picks the RSA signature from the server's "server-sig-algs": rsa-sha2-512, else
    // rsa-sha2-256, else ssh-rsa. It needs a live connection to do so.
    if (!ssh_is_connected(s))
        return err("Could not negotiate key signature algorithm: " + session_error(s));
    auto done = drive_nonblocking(
        s, [&] { return ssh_userauth_publickey(s, username.c_str(), key.get()); }, deadline,
        cancel);
    if (done.rc == SSH_AUTH_SUCCESS) return {};
    if (done.timed_out) return err("Key auth failed: timed out waiting for the server");
    if (done.rc == SSH_AUTH_DENIED || done.rc == SSH_AUTH_PARTIAL) {
        if (auto cause = refusal_cause(s, done.rc, SSH_AUTH_METHOD_PUBLICKEY, "keys", "key"))
            return err(*cause);
    }
    if (done.rc == SSH_AUTH_DENIED || done.rc == SSH_AUTH_PARTIAL || peer_gone(s))
        return err("Public key authentication rejected");
    return err("Key auth failed: " + session_error(s));
}

namespace {

// The pseudo-terminal or shell request: only a failure to send it fails the connect. A server
// that refuses it is answered by the session task, which sees the channel end.
Result<void> channel_request(ssh_session s, const char* what, const std::function<int()>& step,
                             SteadyClock::time_point deadline, const ConnectCancel* cancel) {
    auto done = drive_nonblocking(s, step, deadline, cancel);
    if (done.rc == SSH_OK) return {};
    if (done.timed_out) return err(std::string(what) + ": timed out waiting for the server");
    if (ssh_is_connected(s) && ssh_get_error_code(s) == SSH_REQUEST_DENIED) return {};
    return err(std::string(what) + ": " + session_error(s));
}

// The session and its password, read under the store lock and only there.
struct ConnectTarget {
    Session session;
    std::optional<SecretString> password;
    fs::path data_dir;
};

Result<ConnectTarget> read_target(StoreHandle& store, const std::string& session_id,
                                  std::optional<SecretString> password_override) {
    return with_store(store, StoreUse::Active, [&](SessionStore& st) -> Result<ConnectTarget> {
        if (!st.unlocked()) return err(std::string("vault is locked"));
        auto found = find_session(st, session_id);
        if (!found) return err("Session " + session_id + " not found");
        ConnectTarget t{std::move(*found), std::move(password_override), st.data_dir};
        if (!t.password) {
            auto stored = get_password(st, session_id);
            if (!stored) return err(stored.error());
            t.password = std::move(*stored);
        }
        return t;
    });
}

// A transport that failed says whether the server dropped the connection before it said its
// version (as the connection was made, or just after), which is worth one more try.
struct Transport {
    SshSessionPtr session;
    std::string error;
    bool dropped_early = false;
};

// Name resolution, TCP and the SSH handshake, all within `deadline`.
Transport connect_transport(const Session& session, SteadyClock::time_point deadline,
                            const ConnectCancel* cancel) {
    Transport out;
    auto made = new_client_session();
    if (!made) {
        out.error = "SSH connection failed: " + made.error();
        return out;
    }
    SshSessionPtr s = std::move(*made);

    TcpResult tcp = tcp_connect(session.host, session.port, deadline, cancel);
    if (tcp.cancelled)
        out.error = kConnectCancelled;
    else if (tcp.timed_out)
        out.error = "Connection timed out.";
    else if (!tcp.fd)
        out.error = "SSH connection failed: " + tcp.error;
    out.dropped_early = tcp.reset;
    if (!out.error.empty()) return out;
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, tcp.address.c_str());
    unsigned int port = session.port;
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
    if (!session.username.empty())
        ssh_options_set(s.get(), SSH_OPTIONS_USER, session.username.c_str());
    // libssh closes only a socket its handshake has taken in: until then the socket is ours, so
    // a cancel before the first step closes it here.
    UniqueFd socket = std::move(tcp.fd);
    socket_t fd = socket.get();
    ssh_options_set(s.get(), SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(s.get(), 0);

    Greeting greeting = Greeting::Unknown;
    auto done = drive_nonblocking(
        s.get(),
        [&] {
            // Another kind of server (HTTP, say) waits for a request and never says more: its
            // first bytes tell at once.
            if (greeting == Greeting::Unknown && !ssh_get_serverbanner(s.get())) {
                greeting = peek_greeting(fd);
                if (greeting == Greeting::NotSsh) return SSH_ERROR;
            }
            int rc = ssh_connect(s.get());
            if (socket && (ssh_get_fd(s.get()) == fd || peer_gone(s.get()))) (void)socket.release();
            return rc;
        },
        deadline, cancel);
    if (is_cancelled(cancel)) {
        out.error = kConnectCancelled;
    } else if (greeting == Greeting::NotSsh) {
        out.error = "SSH connection failed: port " + std::to_string(session.port) + " of " +
                    session.host + " did not answer as an SSH server";
    } else if (done.timed_out) {
        out.error = "Connection timed out during the SSH handshake.";
    } else if (done.rc != SSH_OK) {
        out.error = "SSH connection failed: " + session_error(s.get());
        // The server ended the connection before it said its version: one over its limit of
        // logins in progress does so.
        out.dropped_early = !ssh_get_serverbanner(s.get());
    } else {
        out.session = std::move(s);
    }
    return out;
}

// The server's key is settled (known, accepted by the user, or refused) before any
// authentication.
Result<void> settle_host_key(const ConnectContext& ctx, const ConnectTarget& target, ssh_session s,
                             std::chrono::milliseconds answer_limit,
                             SteadyClock::time_point deadline, const ConnectCancel* cancel) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw)
        return err("SSH connection failed: " + session_error(s));
    SshKeyPtr server_key(raw);
    HostKeyCheck check{ctx.events,      target.session.host, target.session.port,
                       target.data_dir, ctx.host_keys,       answer_limit};
    auto verdict = check_server_key(check, host_key_type(server_key.get()),
                                    host_key_fingerprint(server_key.get()), deadline, cancel);
    if (!verdict) return err("SSH connection failed: " + verdict.error());
    if (*verdict == HostKeyVerdict::ConnectTimedOut)
        return err(
            std::string("Connection timed out waiting for an answer about the server's key."));
    if (*verdict == HostKeyVerdict::Refused)
        return err("SSH connection failed: Unknown server key");
    return {};
}

Result<SshChannelPtr> open_session_channel(ssh_session s, SteadyClock::time_point deadline,
                                           const ConnectCancel* cancel) {
    SshChannelPtr channel(ssh_channel_new(s));
    if (!channel) return err("Channel open failed: " + session_error(s));
    auto done = drive_nonblocking(
        s, [&] { return ssh_channel_open_session(channel.get()); }, deadline, cancel);
    if (done.timed_out)
        return err(std::string("Channel open failed: timed out waiting for the server"));
    if (done.rc != SSH_OK) return err("Channel open failed: " + channel_open_error(s));
    return channel;
}

// The shell task exists before the pseudo-terminal and shell requests, holding output until
// its reactor starts: its callbacks must be in place before the shell can speak. The
// connection comes back with its reactor not yet started.
Result<SshConnection> start_shell(const ConnectContext& ctx, const std::string& tab_id,
                                  const Uuid& attempt_id, SshSessionPtr s, SshChannelPtr channel,
                                  std::uint32_t cols, std::uint32_t rows,
                                  const LivenessSettings& liveness, std::string server,
                                  SteadyClock::time_point deadline, const ConnectCancel* cancel) {
    auto queue = std::make_shared<CommandQueue>();
    TaskHandle task;
    ssh_channel raw_channel = channel.get();
    auto shell =
        std::make_shared<ShellTask>(ShellTaskContext{ctx.output, tab_id, ctx.ssh, attempt_id},
                                    std::move(channel), queue, task.aborted);

    if (auto r = channel_request(
            s.get(), "PTY request failed",
            [&] {
                return ssh_channel_request_pty_size(raw_channel, "xterm-256color", pty_cols(cols),
                                                    pty_rows(rows));
            },
            deadline, cancel);
        !r) {
        return err(r.error());
    }
    if (auto r = channel_request(
            s.get(), "Shell request failed", [&] { return ssh_channel_request_shell(raw_channel); },
            deadline, cancel);
        !r) {
        return err(r.error());
    }

    auto reactor = std::make_shared<SshReactor>(std::move(s), liveness);
    reactor->add_client(shell);
    shell.reset();
    task.reactor = reactor;
    queue->set_waker([weak = std::weak_ptr<SshReactor>(reactor)] {
        if (auto r = weak.lock()) r->wake();
    });
    auto handle = std::make_shared<SshClient>(std::move(reactor), std::move(server));
    return SshConnection{queue, handle, task, attempt_id};
}

}  // namespace

Result<void> open_ssh_session(const ConnectContext& ctx, ConnectRequest req) {
    SshManager& mgr = *ctx.ssh;
    // Received without a cancel (a direct call): one of its own, which the tab's close sees.
    if (!req.cancel) req.cancel = mgr.receive_connect(req.tab_id);
    const ConnectCancel* cancel = req.cancel.get();
    struct Answered {
        SshManager& mgr;
        const std::string& tab_id;
        const ConnectCancel* cancel;
        ~Answered() { mgr.connect_answered(tab_id, cancel); }
    } answered{mgr, req.tab_id, cancel};
    const auto cancelled = [&] { return err(std::string(kConnectCancelled)); };
    // Whatever a step answers once the tab is closed, the connect answers the cancel.
    const auto failed = [&](const std::string& text) {
        return cancel->cancelled() ? cancelled() : err(text);
    };

    // A connect that waited for its turn while its tab was closed does nothing at all.
    if (cancel->cancelled()) return cancelled();
    auto target = read_target(ctx.store, req.session_id, std::move(req.password_override));
    if (!target) return failed(target.error());
    const SshLimits limits = mgr.limits();

    // From here the tab's old connection and SFTP session are gone.
    const auto attempt_id = mgr.begin_attempt(req.tab_id, *cancel);
    if (!attempt_id) return cancelled();

    // The whole connect, from here to the shell, stays within the one limit.
    const auto deadline = SteadyClock::now() + limits.connect;
    (void)ensure_private_dir(target->data_dir);  // a failure shows later, when a key must be stored
    const auto& session = target->session;
    // Until it has logged in, a connection holds one of the server's few turns. Declared
    // before the connection, so a failed one is closed before its turn goes to the next.
    auto waited = mgr.handshakes.wait_turn(host_id(session.host, session.port), deadline, *cancel);
    if (!waited.turn) {
        if (waited.refused == HandshakeGate::Refused::Cancelled) return cancelled();
        return err(
            std::string("Connection timed out waiting for other connections to the "
                        "same server."));
    }
    auto transport = connect_transport(session, deadline, cancel);
    // A server over its limit of connections not yet logged in drops the newest: once more,
    // after a pause.
    if (transport.dropped_early) {
        const auto until = std::min(deadline, SteadyClock::now() + kRetryPause);
        while (!cancel->cancelled() && SteadyClock::now() < until)
            poll_or_cancel({-1, 0, 0}, cancel, poll_ms_until(until));
        if (cancel->cancelled()) return cancelled();
        transport = connect_transport(session, deadline, cancel);
    }
    if (!transport.session) return failed(transport.error);
    SshSessionPtr s = std::move(transport.session);
    if (auto r = settle_host_key(ctx, *target, s.get(), limits.host_key_answer, deadline, cancel);
        !r || cancel->cancelled())
        return failed(r ? std::string() : r.error());

    auto auth = authenticate_user(s.get(), session.username, session.auth_method, target->password,
                                  deadline, cancel);
    if (target->password) target->password->wipe();
    if (!auth || cancel->cancelled()) return failed(auth ? std::string() : auth.error());
    waited.turn->release();

    auto channel = open_session_channel(s.get(), deadline, cancel);
    if (!channel || cancel->cancelled()) return failed(channel ? std::string() : channel.error());
    auto connection = start_shell(
        ctx, req.tab_id, *attempt_id, std::move(s), std::move(*channel), req.cols, req.rows,
        limits.liveness, session.username + "@" + session.host + ":" + std::to_string(session.port),
        deadline, cancel);
    if (!connection) return failed(connection.error());

    // Only the attempt still current installs: a disconnect or a newer connect meanwhile wins.
    if (mgr.install_if_current(req.tab_id, std::move(*connection), cancel)) return {};
    return cancelled();
}

}  // namespace kd
