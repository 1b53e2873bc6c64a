/*
 * Starts a private D-Bus session daemon with a gnome-keyring Secret Service on it, at most once
 * per process, for tests that use libsecret. shared() makes one attempt under a mutex and keeps a
 * failure as text, so later calls get the same answer. start() makes a temporary root, spawns both
 * daemons through run(), points this process at the new bus and polls until the secrets name has
 * an owner. The destructor stops the bus and removes the folder.
 */
#include "support/secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fixture_gate.hpp"

extern char** environ;

namespace kdtest {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Closes a pipe end on every path out of `run`.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Copies this process's environment and lets overrides replace or add keys; the map keeps one
// value per name, sorted by name.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Runs `argv` with stdin fed from `input` and stdout into the returned text (up to `lines`
// lines; none read and stdout sent to /dev/null when 0), and waits for the direct child.
std::string run(std::vector<std::string> argv, const std::vector<std::string>& env,
                const std::string& input, int lines) {
    // Both pipes are close-on-exec, so the child keeps only the ends that dup2 places on
    // descriptors 0 and 1.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
    Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    if (lines > 0) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        // With no lines wanted, stdout goes to /dev/null so the child cannot block on a pipe
        // nobody reads.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) fail("cannot start " + argv[0]);
    // The parent closes the child's ends so the child sees end of input once in_w closes, and so a
    // read ends once every writer has gone.
    in_r.reset();
    out_w.reset();
    bool fed = input.empty() ||
               write(in_w.fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    in_w.reset();
    // A forking daemon keeps the pipe open, so stop at the expected number of lines.
    std::string out;
    char c;
    int seen = 0;
    while (fed && seen < lines && read(out_r.fd, &c, 1) == 1) {
        out.push_back(c);
        if (c == '\n') ++seen;
    }
    out_r.reset();
    int status = 0;
    waitpid(pid, &status, 0);
    // The child is reaped before either failure is thrown, so it is not left behind as a zombie.
    if (!fed) fail("cannot feed " + argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed");
    return out;
}

bool secrets_name_owned(GDBusConnection* bus) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
        if (e) g_error_free(e);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

}  // namespace

namespace {
std::mutex shared_mu;
std::unique_ptr<SecretService> shared_service;
std::string shared_reason;
bool shared_tried = false;
}  // namespace

SecretService* SecretService::shared() {
    std::lock_guard lk(shared_mu);
    // shared_tried makes start() run at most once per process, even when it failed.
    if (!shared_tried) {
        shared_tried = true;
        std::unique_ptr<SecretService> s(new SecretService);
        try {
            s->start();
            shared_service = std::move(s);
        } catch (const std::exception& e) {
            // `s` goes here, and with it the bus and the folder it had made.
            shared_reason = e.what();
        }
    }
    // Every call after a failed start reaches server_unavailable with the same stored reason.
    if (!shared_service) server_unavailable("the Secret Service", shared_reason);
    return shared_service.get();
}

std::string SecretService::unavailable_reason() {
    std::lock_guard lk(shared_mu);
    return shared_reason;
}

void SecretService::start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kd-keyring-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    root_ = tmpl;
    // Private home, data and runtime folders with mode 0700 keep the keyring's files apart from
    // the user's own.
    for (const char* sub : {"home", "data", "run"}) {
        std::filesystem::create_directories(root_ / sub);
        chmod((root_ / sub).c_str(), 0700);
    }

    // --print-address=1 and --print-pid=1 put the address on the first line of stdout and the pid
    // on the second, which is why two lines are read.
    std::string out = run(
        {"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"},
        environment_with({}), "", 2);
    auto nl = out.find('\n');
    if (nl == std::string::npos) fail("dbus-daemon printed no address");
    bus_address_ = out.substr(0, nl);
    // atoi gives 0 for text that is not a number, which the check below rejects.
    bus_pid_ = std::atoi(out.c_str() + nl + 1);
    if (bus_address_.empty() || bus_pid_ <= 0) fail("dbus-daemon printed no address or pid");
    // Setting the variable here makes g_bus_get_sync below and children spawned later reach the
    // private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);

    // An empty line on stdin makes an unlocked login keyring with an empty password.
    run({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
        environment_with({{"HOME", (root_ / "home").string()},
                          {"XDG_DATA_HOME", (root_ / "data").string()},
                          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_address_}}),
        "\n", 0);

    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        std::string why = e ? e->message : "?";
        if (e) g_error_free(e);
        fail("cannot reach the session bus: " + why);
    }
    // The process-wide connection would otherwise end this process when the bus stops at exit.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool ready = false;
    // Polls up to 100 times with 50 ms pauses, about five seconds in all, because the keyring
    // daemon may take its name after run() has returned.
    for (int i = 0; i < 100 && !(ready = secrets_name_owned(bus)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_object_unref(bus);
    if (!ready) fail("gnome-keyring-daemon did not take org.freedesktop.secrets");
}

SecretService::~SecretService() {
    // The keyring daemon leaves when its bus goes away.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root_, ec);
}

}  // namespace kdtest
