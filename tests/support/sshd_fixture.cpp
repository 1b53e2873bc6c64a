#include "support/sshd_fixture.hpp"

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
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fixture_gate.hpp"

extern char** environ;

namespace kdtest {

namespace fs = std::filesystem;

namespace {

const char* kSshd = "/usr/sbin/sshd";

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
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

bool port_open(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts a server that listens on `port` on 127.0.0.1; its output goes to `output` (or nowhere).
// The server's pid once it listens; -1 when it ended first (most likely the port was taken
// meanwhile: the caller tries another) or did not listen within 10 s (then it is stopped).
pid_t start_listening(const char* program, std::vector<std::string> args, std::uint16_t port,
                      const std::string& output = "") {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(program, argv.data(), environ);
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_open(port)) return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    chmod(p.c_str(), mode);
}

std::string fingerprint_of(const fs::path& pub) {
    std::istringstream ss(run_capture("ssh-keygen -l -E sha256 -f " + shell_quote(pub.string())));
    std::string bits, fp;
    ss >> bits >> fp;
    return fp;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void make_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
    fs::remove(path);
    fs::remove(path.string() + ".pub");
    std::string bits = type == "rsa" ? " -b 2048" : "";
    must("ssh-keygen -q -t " + type + bits + " -N " + shell_quote(passphrase) + " -C kdtest -f " +
         shell_quote(path.string()));
}

// The test user is shared by every server of the machine; create it once, under a lock, so
// parallel test processes do not race in useradd.
void ensure_user(const std::string& user, const std::string& password) {
    must("flock /tmp/kdtest-sshd-user.lock sh -c " +
         shell_quote("id " + user + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + user +
                     "; echo " + user + ":" + password + " | chpasswd"));
}

std::mutex shared_mu;
std::unique_ptr<SshdFixture> shared_server;
std::string shared_reason;
bool shared_tried = false;

}  // namespace

std::string run_capture(const std::string& cmdline, int* status) {
    std::string out;
    FILE* p = popen(cmdline.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

SshdFixture* SshdFixture::shared() {
    std::lock_guard lk(shared_mu);
    if (!shared_tried) {
        shared_tried = true;
        try {
            shared_server = std::make_unique<SshdFixture>();
        } catch (const std::exception& e) {
            shared_reason = e.what();
        }
    }
    if (!shared_server) server_unavailable("sshd", shared_reason);
    return shared_server.get();
}

std::string SshdFixture::unavailable_reason() {
    std::lock_guard lk(shared_mu);
    return shared_reason;
}

SshdFixture::SshdFixture(std::string extra_config, bool sftp)
    : extra_config_(std::move(extra_config)), sftp_(sftp) {
    if (geteuid() != 0) throw std::runtime_error("the sshd fixture needs root");
    if (access(kSshd, X_OK) != 0) throw std::runtime_error("sshd is not installed");
    std::string tmpl = (fs::temp_directory_path() / "kdsshd-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The server reads authorized_keys as the test user.
    chmod(dir_.c_str(), 0755);
    fs::create_directories("/run/sshd");

    ensure_user(user(), password());
    make_key(dir_ / "host_key", host_key_type_, "");
    make_key(key_path(), "ed25519", "");
    make_key(rsa_key_path(), "rsa", "");
    make_key(unauthorised_key_path(), "ed25519", "");
    make_key(passphrase_key_path(), "ed25519", "not-typed");
    std::string authorised = read_file(key_path().string() + ".pub") +
                             read_file(rsa_key_path().string() + ".pub") +
                             read_file(passphrase_key_path().string() + ".pub");
    write_file(dir_ / "authorized_keys", authorised, 0644);
    start();
}

SshdFixture::~SshdFixture() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SshdFixture::start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (port_ == 0 || attempt > 0) port_ = free_port();
        std::string d = dir_.string();
        const std::pair<std::string, std::string> defaults[] = {
            {"Port", std::to_string(port_)},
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
            {"AllowUsers", user()},
            {"PrintMotd", "no"},
            {"PrintLastLog", "no"},
            {"MaxStartups", "100"},
            {"MaxSessions", "100"},
            {"LogLevel", "DEBUG1"},
        };
        // sshd keeps the first value of a keyword: a default the extra lines set goes.
        std::ostringstream cfg;
        for (const auto& [keyword, value] : defaults) {
            if (("\n" + extra_config_).find("\n" + keyword + " ") == std::string::npos)
                cfg << keyword << " " << value << "\n";
        }
        // A "Subsystem sftp" line of the extra config takes the place of the built-in server.
        if (sftp_ && extra_config_.find("Subsystem sftp ") == std::string::npos)
            cfg << "Subsystem sftp internal-sftp\n";
        cfg << extra_config_;
        write_file(dir_ / "sshd_config", cfg.str(), 0644);

        pid_ = start_listening(
            kSshd,
            {"-D", "-f", (dir_ / "sshd_config").string(), "-E", (dir_ / "sshd.log").string()},
            port_);
        if (pid_ > 0) return;
    }
    throw std::runtime_error("sshd did not start: " + log());
}

void SshdFixture::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string SshdFixture::host_key_fingerprint() const {
    return fingerprint_of(dir_ / "host_key.pub");
}

std::string SshdFixture::log() const { return read_file(dir_ / "sshd.log"); }

std::string SshdFixture::log_since(std::size_t mark) const {
    std::string all = log();
    return mark < all.size() ? all.substr(mark) : std::string();
}

bool SshdFixture::wait_log(const std::string& needle, std::size_t mark) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_since(mark).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SshdFixture::swap_host_key(const std::string& type) {
    stop();
    host_key_type_ = type;
    make_key(dir_ / "host_key", type, "");
    start();
}

namespace {

void write_known_host(const fs::path& data_dir, const std::string& host_port,
                      const std::string& fingerprint) {
    fs::create_directories(data_dir);
    nlohmann::json known{
        {host_port,
         {{"key_type", "ssh-ed25519"}, {"fingerprint", fingerprint}, {"first_seen", "1"}}}};
    std::ofstream(data_dir / "known_hosts.json") << known.dump();
}

constexpr const char* kDropbear = "/usr/sbin/dropbear";
// Debian's dropbear runs OpenSSH's SFTP server for the "sftp" subsystem.
constexpr const char* kSftpServer = "/usr/lib/sftp-server";

}  // namespace

void SshdFixture::trust_in(const std::filesystem::path& data_dir, std::uint16_t as_port) const {
    write_known_host(data_dir, host() + ":" + std::to_string(as_port ? as_port : port()),
                     host_key_fingerprint());
}

std::string DropbearServer::unavailable_reason() {
    if (geteuid() != 0) return "dropbear for the test user needs root";
    for (const char* p : {kDropbear, kSftpServer})
        if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    return "";
}

DropbearServer::DropbearServer(const SshdFixture& users) {
    std::string tmpl = (fs::temp_directory_path() / "kddropbear-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ensure_user(users.user(), users.password());
    const std::string key = (dir_ / "host_key").string();
    must("dropbearkey -t ed25519 -f " + shell_quote(key) + " >/dev/null");
    must("dropbearkey -y -f " + shell_quote(key) + " | grep '^ssh-' > " +
         shell_quote(key + ".pub"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        pid_ = start_listening(kDropbear,
                               {"-F", "-E", "-w", "-p", "127.0.0.1:" + std::to_string(port_), "-r",
                                key, "-P", (dir_ / "pid").string()},
                               port_, (dir_ / "log").string());
        if (pid_ > 0) return;
    }
    throw std::runtime_error("dropbear did not start: " + log());
}

DropbearServer::~DropbearServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DropbearServer::trust_in(const std::filesystem::path& data_dir) const {
    write_known_host(data_dir, host() + ":" + std::to_string(port()),
                     fingerprint_of(dir_ / "host_key.pub"));
}

std::string DropbearServer::log() const { return read_file(dir_ / "log"); }

}  // namespace kdtest
