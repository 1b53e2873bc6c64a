#include "ssh/ssh_connect.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/private_files.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "ssh/channel_refusal.hpp"
#include "ssh/host_key.hpp"
#include "ssh/shell_task.hpp"
#include "ssh/ssh_manager.hpp"
#include "ssh/ssh_transport.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// What a connect answers when its tab was closed or a newer connect of the tab took over.
constexpr std::string_view kConnectCancelled =
    "SSH connection attempt was superseded or disconnected";

// A server over its limit of connections not yet logged in drops the newest before the
// handshake. The connect tries again, the first time after about a quarter second, each later
// time after twice as long, up to 8 s, each pause drawn at random from its upper half so that
// tabs refused together do not come back together; until the server is seen to refuse for good
// (see REFUSALS_FOR_GOOD) or the connect's time is up.
constexpr auto kBusyRetryFirst = std::chrono::milliseconds(250);
constexpr auto kBusyRetryLongest = std::chrono::milliseconds(8000);

std::chrono::milliseconds busy_retry_pause(int refusals) {
    auto pause = kBusyRetryFirst;
    for (int i = 1; i < refusals && pause < kBusyRetryLongest; ++i) pause *= 2;
    pause = std::min(pause, kBusyRetryLongest);
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::chrono::milliseconds::rep> spread(pause.count() / 2,
                                                                         pause.count());
    return std::chrono::milliseconds(spread(rng));
}

// Waits for `fn`, run on a thread of its own, until `deadline` or the cancel. What cannot be
// interrupted (an open on a hung mount) is left to finish there; its result is then dropped
// with the thread's state.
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
// Where no other try of the user's could help, it says so.
std::optional<std::string> refusal_cause(ssh_session s, int rc, int method, const char* what,
                                         const char* as_noun) {
    constexpr std::string_view kOurMethods = ". Keldarion logs in by password or key only";
    const int offered = ssh_userauth_list(s, nullptr);
    const std::string names = method_names(offered);
    if (names.empty()) return std::nullopt;
    if (rc == SSH_AUTH_PARTIAL)
        return std::string("The server also requires another login after the ") + as_noun +
               "; it asks for: " + names + std::string(kOurMethods) + ", in one step";
    if (offered & method) return std::nullopt;
    // Keys only. A server that wants a key before a password names only the key as well, until
    // the key is done; a key session then hears what more it asks for.
    if (method == SSH_AUTH_METHOD_PASSWORD && (offered & SSH_AUTH_METHOD_PUBLICKEY)) {
        if (names == "publickey")
            return std::string(
                "The server takes keys only, not passwords: use a session that "
                "logs in with a key");
        return "The server takes no passwords; it accepts: " + names +
               ". Of these Keldarion logs in with a key: use a session that logs in with a key";
    }
    std::string cause =
        std::string("The server does not accept ") + what + "; it accepts: " + names;
    if (!(offered & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY))) cause += kOurMethods;
    return cause;
}

}  // namespace

Result<void> authenticate_user(ssh_session s, const std::string& username, const AuthMethod& method,
                               const std::optional<SecretString>& password, const ConnectWaits& w) {
    if (method.type == AuthMethod::Type::Password) {
        if (!password) return err("No password stored for this session");
        auto done = drive_nonblocking(
            s, [&] { return ssh_userauth_password(s, username.c_str(), password->str().c_str()); },
            w);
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
                                                  w.deadline, w.cancel);
    if (loaded.cancelled) return err(std::string(kConnectCancelled));
    // Time spent on the file is no stall of the server's.
    if (w.turn) w.turn->restart(SteadyClock::now());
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
        s, [&] { return ssh_userauth_publickey(s, username.c_str(), key.get()); }, w);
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
                             const ConnectWaits& w) {
    auto done = drive_nonblocking(s, step, w);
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
        ConnectTarget t{std::move(*found), std::move(password_override), st.data_dir()};
        if (!t.password) {
            auto stored = get_password(st, session_id);
            if (!stored) return err(stored.error());
            t.password = std::move(*stored);
        }
        return t;
    });
}

// The server's key is settled (known, accepted by the user, or refused) before any
// authentication.
Result<void> settle_host_key(const ConnectContext& ctx, const ConnectTarget& target, ssh_session s,
                             std::chrono::milliseconds answer_limit, const ConnectWaits& w) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw)
        return err("SSH connection failed: " + session_error(s));
    SshKeyPtr server_key(raw);
    HostKeyCheck check{ctx.events,      target.session.host, target.session.port,
                       target.data_dir, ctx.host_keys,       answer_limit};
    auto verdict = check_server_key(check, host_key_type(server_key.get()),
                                    host_key_fingerprint(server_key.get()), w.deadline, w.cancel);
    if (!verdict) return err("SSH connection failed: " + verdict.error());
    if (*verdict == HostKeyVerdict::ConnectTimedOut)
        return err(
            std::string("Connection timed out waiting for an answer about the server's key."));
    if (*verdict == HostKeyVerdict::Refused)
        return err("SSH connection failed: Unknown server key");
    if (*verdict == HostKeyVerdict::RefusedChanged)
        return err("SSH connection failed: The server's key has changed and was rejected");
    return {};
}

Result<SshChannelPtr> open_session_channel(ssh_session s, const ConnectWaits& w) {
    SshChannelPtr channel(ssh_channel_new(s));
    if (!channel) return err("Channel open failed: " + session_error(s));
    auto done = drive_nonblocking(
        s, [&] { return ssh_channel_open_session(channel.get()); }, w);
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
                                  const ConnectWaits& w) {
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
            w);
        !r) {
        return err(r.error());
    }
    if (auto r = channel_request(
            s.get(), "Shell request failed", [&] { return ssh_channel_request_shell(raw_channel); },
            w);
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
    const TransportTarget way{session.host,         session.port, session.username,
                              mgr.handshakes,       mgr.lookups,  limits.handshake_stall,
                              mgr.handshakes.mark()};
    std::optional<Transport> made;
    made.emplace(connect_transport(way, deadline, *cancel));
    for (int refusals = 1; made->early_end != EarlyEnd::None && !made->refuses_for_good;
         ++refusals) {
        // In line again after a pause; when the pause would pass the limit, the server's
        // refusal is the answer.
        const auto resume = SteadyClock::now() + busy_retry_pause(refusals);
        if (resume >= deadline) break;
        const ConnectWaits pause{resume, cancel};
        while (!pause.cancelled() && SteadyClock::now() < pause.deadline) pause.wait(-1, 0);
        if (pause.cancelled()) break;
        made.reset();
        made.emplace(connect_transport(way, deadline, *cancel));
    }
    Transport& transport = *made;
    if (!transport.session) return failed(transport.error);
    SshSessionPtr s = std::move(transport.session);
    // Until the server has finished the login, the connection holds its turn there.
    ConnectWaits w{deadline, cancel, transport.turn ? &*transport.turn : nullptr,
                   ssh_get_fd(s.get())};
    if (auto r = settle_host_key(ctx, *target, s.get(), limits.host_key_answer, w);
        !r || cancel->cancelled())
        return failed(r ? std::string() : r.error());
    // The time the user took is no stall of the server's.
    if (w.turn) w.turn->restart(SteadyClock::now());

    auto auth =
        authenticate_user(s.get(), session.username, session.auth_method, target->password, w);
    if (target->password) target->password->wipe();
    if (!auth || cancel->cancelled()) return failed(auth ? std::string() : auth.error());

    // The client hears of its login before the server has counted it as done (OpenSSH frees
    // its place among the logins in progress a moment later); the server's answer to the
    // channel open comes after that.
    auto channel = open_session_channel(s.get(), w);
    if (!channel || cancel->cancelled()) return failed(channel ? std::string() : channel.error());
    if (transport.turn) transport.turn->logged_in();
    w.turn = nullptr;
    auto connection =
        start_shell(ctx, req.tab_id, *attempt_id, std::move(s), std::move(*channel), req.cols,
                    req.rows, limits.liveness,
                    session.username + "@" + session.host + ":" + std::to_string(session.port), w);
    if (!connection) return failed(connection.error());

    // Only the attempt still current installs: a disconnect or a newer connect meanwhile wins.
    if (mgr.install_if_current(req.tab_id, std::move(*connection), cancel)) return {};
    return cancelled();
}

}  // namespace kd
