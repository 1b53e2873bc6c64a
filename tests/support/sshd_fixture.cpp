/*
 * Starts real OpenSSH and dropbear servers for tests, each in a fresh temporary folder, through
 * the server_process helpers. The SshdFixture constructor checks for root and sshd, makes sure the
 * shared test user exists, generates a host key and four client keys, authorises three of them and
 * starts sshd on a free port with its log in the folder. shared() tries at most once per process,
 * under a mutex, to build one fixture and remembers why it failed.
 */
#include "support/sshd_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fixture_gate.hpp"
#include "support/server_process.hpp"

namespace kdtest {

namespace fs = std::filesystem;

using namespace server_process;

namespace {

const char* kSshd = "/usr/sbin/sshd";

// The test user is shared by every server of the machine; create it once, under a lock, so
// parallel test processes do not race in useradd.
void ensure_user(const std::string& user, const std::string& password) {
    // useradd runs only when `id` finds no such user, but chpasswd runs every time, so the
    // password matches password(); the quoting makes the whole line one argument to sh -c.
    must("flock /tmp/kdtest-sshd-user.lock sh -c " +
         shell_quote("id " + user + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + user +
                     "; echo " + user + ":" + password + " | chpasswd"));
}

// Guarded by shared_mu; shared_tried makes a failed start final for the process, so later tests
// get the stored reason instead of another attempt.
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
    // -1 when popen fails or the command ended other than by exiting; only standard output is
    // captured.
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
    // Both checks come before anything is created, so a skipped test leaves no folder behind.
    if (geteuid() != 0) throw std::runtime_error("the sshd fixture needs root");
    if (access(kSshd, X_OK) != 0) throw std::runtime_error("sshd is not installed");
    std::string tmpl = (fs::temp_directory_path() / "kdsshd-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The server reads authorized_keys as the test user.
    chmod(dir_.c_str(), 0755);
    // The privilege-separation folder that sshd expects before it will start.
    fs::create_directories("/run/sshd");

    ensure_user(user(), password());
    make_key(dir_ / "host_key", host_key_type_, "");
    make_key(key_path(), "ed25519", "");
    make_key(rsa_key_path(), "rsa", "");
    make_key(unauthorised_key_path(), "ed25519", "");
    make_key(passphrase_key_path(), "ed25519", "not-typed");
    // The unauthorised key is left out of authorized_keys, so a login with it fails.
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
    // The callback writes a configuration for the port it is offered before starting sshd; -D
    // keeps sshd in the foreground so pid_ is the server itself, and -E puts its log where log()
    // reads it.
    pid_ = start_on_free_port(port_, [&](std::uint16_t port) {
        write_file(dir_ / "sshd_config", sshd_config(port, dir_, user(), extra_config_, sftp_),
                   0644);
        return start_listening(
            kSshd,
            {"-D", "-f", (dir_ / "sshd_config").string(), "-E", (dir_ / "sshd.log").string()},
            port);
    });
    if (pid_ <= 0) throw std::runtime_error("sshd did not start: " + log());
}

void SshdFixture::stop() { server_process::stop(pid_); }

std::string SshdFixture::host_key_fingerprint() const {
    return fingerprint_of(dir_ / "host_key.pub");
}

std::string SshdFixture::log() const { return read_file(dir_ / "sshd.log"); }

std::string SshdFixture::log_since(std::size_t mark) const {
    std::string all = log();
    // A mark is a byte offset from log_mark(): mark 120 on a 200-byte log gives the last 80 bytes;
    // a mark at or past the end gives "".
    return mark < all.size() ? all.substr(mark) : std::string();
}

bool SshdFixture::wait_log(const std::string& needle, std::size_t mark) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Rereads the whole log every 20 ms until the needle shows up or 10 s pass.
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_since(mark).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SshdFixture::swap_host_key(const std::string& type) {
    // The server stops before the key file is overwritten, and host_key_type_ changes so
    // host_key_type() reports the new type.
    stop();
    host_key_type_ = type;
    make_key(dir_ / "host_key", type, "");
    start();
}

namespace {

constexpr const char* kDropbear = "/usr/sbin/dropbear";
// Debian's dropbear runs OpenSSH's SFTP server for the "sftp" subsystem.
constexpr const char* kSftpServer = "/usr/lib/sftp-server";

}  // namespace

void SshdFixture::trust_in(const std::filesystem::path& data_dir, std::uint16_t as_port) const {
    // Port 0 means the server's own; a relay's port lets an app that connects through SshProxy
    // accept this server's key.
    write_known_host(data_dir, host() + ":" + std::to_string(as_port ? as_port : port()),
                     host_key_fingerprint());
}

std::string DropbearServer::unavailable_reason() {
    // "" when dropbear can run, otherwise the first requirement found missing.
    if (geteuid() != 0) return "dropbear for the test user needs root";
    for (const char* p : {kDropbear, kSftpServer})
        if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    return "";
}

DropbearServer::DropbearServer(const SshdFixture& users) {
    std::string tmpl = (fs::temp_directory_path() / "kddropbear-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Makes sure the SshdFixture's user exists with its password, the account that logs in to
    // dropbear.
    ensure_user(users.user(), users.password());
    pid_ = start_dropbear(dir_, port_);
}

DropbearServer::~DropbearServer() {
    server_process::stop(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DropbearServer::trust_in(const std::filesystem::path& data_dir) const {
    write_known_host(data_dir, host() + ":" + std::to_string(port()),
                     fingerprint_of(dir_ / "host_key.pub"));
}

std::string DropbearServer::log() const { return read_file(dir_ / "log"); }

}  // namespace kdtest
