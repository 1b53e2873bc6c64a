/*
 * Starts and stops SSH server processes for tests and prepares their keys, configs and trust
 * files. start_listening forks the server, optionally in a private mount namespace with an overlay
 * on /etc, and waits until the kernel's socket table shows it listening; start_on_free_port
 * retries with new ports. start_dropbear joins these, and stop reaps the child. Shell commands go
 * through run_capture with arguments wrapped by shell_quote.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/sshd_fixture.hpp"

extern char** environ;

namespace kdtest::server_process {

namespace fs = std::filesystem;

namespace {

// Whether a socket listens on 127.0.0.1:`port`, read from the kernel's table: a probe
// connection would count against the server's limit of logins in progress.
bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void must(const std::string& cmdline) {
    int status = 0;
    std::string out = run_capture(cmdline + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("fixture command failed: " + cmdline + ": " + out);
}

// Binding port 0 lets the kernel pick a free port, read back with getsockname; the socket closes
// at once, so another process may take the port before the server binds it, which
// start_on_free_port covers by retrying.
std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

pid_t start_listening(const char* program, std::vector<std::string> args, std::uint16_t port,
                      const std::string& output, const fs::path& private_etc) {
    if (!private_etc.empty()) {
        // unshare keeps its pid and sh execs the server: the pid is the server's.
        fs::create_directories(private_etc / "upper");
        fs::create_directories(private_etc / "work");
        // The shell mounts an overlay whose writes land in upper, so the server sees a writable
        // /etc without changing the host's; shift 2 drops the two folders and exec runs the
        // program with its arguments.
        std::vector<std::string> wrapped{
            "--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc && "
            "shift 2 && exec \"$@\"",
            "sh",
            (private_etc / "upper").string(),
            (private_etc / "work").string(),
            program};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return start_listening("/usr/bin/unshare", std::move(wrapped), port, output);
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parent's pid is read before fork so the child can tell if it was orphaned before
    // PR_SET_PDEATHSIG took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + program);
    if (pid == 0) {
        // The server must not outlive a test process that dies, nor hold its output open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        int null_fd = open("/dev/null", O_RDWR);
        int out_fd =
            output.empty() ? null_fd : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // stdin reads /dev/null; stdout and stderr share one append-mode log, or /dev/null as well
        // when output is empty.
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(program, argv.data(), environ);
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listening(port)) return pid;
        // A server that has already exited, for example after failing to bind, ends the wait at
        // once instead of after ten seconds.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

pid_t start_on_free_port(std::uint16_t& port, const std::function<pid_t(std::uint16_t)>& start) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A caller's nonzero port is tried first; every retry draws a new one, with five attempts
        // in all.
        if (port == 0 || attempt > 0) port = free_port();
        if (pid_t pid = start(port); pid > 0) return pid;
    }
    return -1;
}

pid_t start_dropbear(const fs::path& dir, std::uint16_t& port, const fs::path& private_etc) {
    const std::string key = (dir / "host_key").string();
    // The public half is filtered to the line starting with ssh- because dropbearkey -y also
    // prints other lines.
    must("dropbearkey -t ed25519 -f " + shell_quote(key) + " >/dev/null");
    must("dropbearkey -y -f " + shell_quote(key) + " | grep '^ssh-' > " +
         shell_quote(key + ".pub"));
    port = 0;
    pid_t pid = start_on_free_port(port, [&](std::uint16_t p) {
        // -F keeps dropbear in the foreground so the pid is the server's, and -E sends its log to
        // stderr, which lands in the log file.
        return start_listening("/usr/sbin/dropbear",
                               {"-F", "-E", "-w", "-p", "127.0.0.1:" + std::to_string(p), "-r", key,
                                "-P", (dir / "pid").string()},
                               p, (dir / "log").string(), private_etc);
    });
    if (pid <= 0) throw std::runtime_error("dropbear did not start: " + read_file(dir / "log"));
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string run_in_namespace_of(pid_t pid, const std::string& cmdline, int* status) {
    // nsenter -m enters only the mount namespace of pid, so the command sees that server's private
    // /etc.
    return run_capture(
        "nsenter -t " + std::to_string(pid) + " -m /bin/sh -c " + shell_quote(cmdline), status);
}

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fingerprint_of(const fs::path& pub) {
    std::istringstream ss(run_capture("ssh-keygen -l -E sha256 -f " + shell_quote(pub.string())));
    std::string bits, fp;
    // ssh-keygen -l prints the bit count, fingerprint, comment and type; the second field is the
    // fingerprint.
    ss >> bits >> fp;
    return fp;
}

void make_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
    fs::remove(path);
    fs::remove(path.string() + ".pub");
    std::string bits = type == "rsa" ? " -b 2048" : "";
    must("ssh-keygen -q -t " + type + bits + " -N " + shell_quote(passphrase) + " -C kdtest -f " +
         shell_quote(path.string()));
}

void write_known_host(const fs::path& data_dir, const std::string& host_port,
                      const std::string& fingerprint) {
    fs::create_directories(data_dir);
    // The file maps "host:port" to a record whose key_type is always ssh-ed25519, whatever key the
    // fingerprint came from.
    nlohmann::json known{
        {host_port,
         {{"key_type", "ssh-ed25519"}, {"fingerprint", fingerprint}, {"first_seen", "1"}}}};
    std::ofstream(data_dir / "known_hosts.json") << known.dump();
}

std::string sshd_config(std::uint16_t port, const fs::path& dir, const std::string& allow_user,
                        const std::string& extra, bool sftp) {
    std::string d = dir.string();
    const std::pair<std::string, std::string> defaults[] = {
        {"Port", std::to_string(port)},
        {"ListenAddress", "127.0.0.1"},
        {"HostKey", d + "/host_key"},
        {"PidFile", d + "/sshd.pid"},
        {"AuthorizedKeysFile", d + "/authorized_keys"},
        {"PasswordAuthentication", "yes"},
        {"KbdInteractiveAuthentication", "no"},
        {"PubkeyAuthentication", "yes"},
        {"UsePAM", "no"},
        {"StrictModes", "no"},
        {"PermitRootLogin", "no"},
        {"AllowUsers", allow_user},
        {"PrintMotd", "no"},
        {"PrintLastLog", "no"},
        {"MaxStartups", "100"},
        {"MaxSessions", "100"},
        {"LogLevel", "DEBUG1"},
    };
    // sshd keeps the first value of a keyword: a default the extra lines set goes.
    std::ostringstream cfg;
    for (const auto& [keyword, value] : defaults) {
        // Putting a newline before both sides matches the keyword only at a line start followed by
        // a space, so an extra line "MaxStartups 1" drops the default MaxStartups 100.
        if (("\n" + extra).find("\n" + keyword + " ") == std::string::npos)
            cfg << keyword << " " << value << "\n";
    }
    // A "Subsystem sftp" line of the extra config takes the place of the built-in server.
    if (sftp && extra.find("Subsystem sftp ") == std::string::npos)
        cfg << "Subsystem sftp internal-sftp\n";
    // extra follows the defaults; any keyword it begins a line with was left out above, so its own
    // value is the only one.
    cfg << extra;
    return cfg.str();
}

}  // namespace kdtest::server_process
