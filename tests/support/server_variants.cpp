/*
 * Builds, shares and removes the loopback SSH servers that the tests run against, one per variant.
 * A table gives each variant its name, account letter and login shell. precheck tests for root and
 * for the programs the variant needs, and shared() then starts at most one VariantServer per
 * variant under a mutex, keeping either the server or the reason it failed. The constructor makes
 * a temporary folder with a client key, creates the account and its startup files, then starts
 * OpenSSH, dropbear or tinysshd; clean_up undoes all of it. PendingLogin and connect_new_tab are
 * small helpers that tests use against a running server.
 */
#include "support/server_variants.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/server_process.hpp"
#include "support/sshd_fixture.hpp"

namespace kdtest {

namespace fs = std::filesystem;
using namespace server_process;

namespace {

// One row per variant: the name used in test names and messages, the letter that ends the
// account's name, and the login shell passed to useradd, which precheck also requires to be
// executable.
struct Traits {
    ServerVariant variant;
    const char* name;
    const char* user_suffix;
    const char* shell;
};

// all_variants follows this order. The letters all differ, so two variants started by one process
// get different account names.
const Traits kTable[] = {
    {ServerVariant::PrintingShell, "PrintingShell", "p", "/bin/bash"},
    {ServerVariant::DashShell, "DashShell", "d", "/bin/dash"},
    {ServerVariant::LowMaxStartups, "LowMaxStartups", "m", "/bin/bash"},
    {ServerVariant::ChrootSftpOnly, "ChrootSftpOnly", "c", "/bin/bash"},
    {ServerVariant::Dropbear, "Dropbear", "b", "/bin/bash"},
    {ServerVariant::Tinyssh, "Tinyssh", "t", "/bin/bash"},
    {ServerVariant::NologinSftpServer, "NologinSftpServer", "n", "/usr/sbin/nologin"},
    {ServerVariant::ForceCommandEcho, "ForceCommandEcho", "e", "/bin/bash"},
    {ServerVariant::PrintingSftpServer, "PrintingSftpServer", "s", "/bin/bash"},
    {ServerVariant::PrintingGesftpserver, "PrintingGesftpserver", "g", "/bin/bash"},
    {ServerVariant::PrintingDropbear, "PrintingDropbear", "r", "/bin/bash"},
    // The shell is a link to busybox named ash, made beside the server.
    {ServerVariant::BusyBox, "BusyBox", "x", "/bin/busybox"},
    {ServerVariant::StdinReadingShell, "StdinReadingShell", "i", "/bin/bash"},
    {ServerVariant::LineReadingShell, "LineReadingShell", "l", "/bin/bash"},
    {ServerVariant::InputDrainingShell, "InputDrainingShell", "a", "/bin/bash"},
    {ServerVariant::GermanLocale, "GermanLocale", "y", "/bin/bash"},
    {ServerVariant::FrenchLocale, "FrenchLocale", "f", "/bin/bash"},
};

// Linear search; a variant missing from kTable throws logic_error here, and so from variant_name
// and from the constructor too.
const Traits& traits(ServerVariant v) {
    for (const auto& t : kTable)
        if (t.variant == v) return t;
    throw std::logic_error("unknown server variant");
}

// chpasswd sets this for every account, but password() reports "" for Tinyssh, which takes none.
constexpr const char* kPassword = "kd-Variant-Pa55";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr const char* kGesftpserver = "/usr/libexec/gesftpserver";

// What each variant needs on this machine beyond root.
std::vector<const char*> programs_of(ServerVariant v) {
    // Every variant needs unshare, nsenter and its login shell, plus a server and any helper it
    // starts. For the locale variants, the LC_MESSAGES folder checks that the locale's
    // translations are installed.
    std::vector<const char*> p{"/usr/bin/unshare", "/usr/bin/nsenter", traits(v).shell};
    switch (v) {
        case ServerVariant::Dropbear:
        case ServerVariant::PrintingDropbear:
            p.insert(p.end(), {"/usr/sbin/dropbear", "/usr/bin/dropbearkey"});
            break;
        case ServerVariant::Tinyssh:
            p.insert(p.end(), {"/usr/sbin/tinysshd", "/usr/sbin/tinysshd-makekey",
                               "/usr/sbin/tinysshd-printkey", "/usr/bin/systemd-socket-activate"});
            break;
        case ServerVariant::NologinSftpServer:
        case ServerVariant::PrintingSftpServer:
            p.insert(p.end(), {"/usr/sbin/sshd", kSftpServer});
            break;
        case ServerVariant::PrintingGesftpserver:
            p.insert(p.end(), {"/usr/sbin/sshd", kGesftpserver});
            break;
        case ServerVariant::GermanLocale:
            p.insert(p.end(), {"/usr/sbin/sshd", "/usr/lib/locale/de_DE.utf8/LC_MESSAGES"});
            break;
        case ServerVariant::FrenchLocale:
            p.insert(p.end(), {"/usr/sbin/sshd", "/usr/lib/locale/fr_FR.utf8/LC_MESSAGES"});
            break;
        default:
            p.push_back("/usr/sbin/sshd");
    }
    return p;
}

// Returns "" when the variant can run here, otherwise the first missing thing. access with X_OK on
// a folder tests that it exists and can be searched.
std::string precheck(ServerVariant v) {
    if (geteuid() != 0) return "server variants need root (their accounts, their servers)";
    for (const char* p : programs_of(v))
        if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    return "";
}

// Guarded by shared_mu. After the first shared(v), v is in exactly one of the two maps, so a
// failed start is not retried within the process. The servers live until static destruction, when
// unique_ptr runs ~VariantServer.
std::mutex shared_mu;
std::map<ServerVariant, std::unique_ptr<VariantServer>> shared_servers;
std::map<ServerVariant, std::string> shared_reasons;

// A greeting on both streams, as many users' ~/.bashrc has; the login shell reads it too.
constexpr const char* kPrintingBashrc =
    "echo \"Welcome to build-host\"\n"
    "echo \"build-host: you have new mail\" >&2\n";
// The startup files of the accounts that read standard input, by variant.
const char* reading_bashrc(ServerVariant v) {
    // Returns nullptr for the variants that do not read input, and the constructor uses that as
    // "no startup file".
    switch (v) {
        case ServerVariant::StdinReadingShell:
            return "read -r -t 2 line\n";
        case ServerVariant::LineReadingShell:
            return "read -r line\n";
        case ServerVariant::InputDrainingShell:
            // Not in the terminal: the tests type into it at once.
            return "[ -t 0 ] || timeout 1 cat >/dev/null\n";
        default:
            return nullptr;
    }
}

// These four variants get kPrintingBashrc. sftp_works uses the same test.
bool prints_greeting(ServerVariant v) {
    return v == ServerVariant::PrintingShell || v == ServerVariant::PrintingSftpServer ||
           v == ServerVariant::PrintingGesftpserver || v == ServerVariant::PrintingDropbear;
}

}  // namespace

// Built once, on first call, from kTable; C++ makes the initialisation of a function-local static
// thread-safe.
const std::vector<ServerVariant>& all_variants() {
    static const std::vector<ServerVariant> all = [] {
        std::vector<ServerVariant> v;
        for (const auto& t : kTable) v.push_back(t.variant);
        return v;
    }();
    return all;
}

// Drops the three variants whose accounts cannot run a command of their own: the chrooted
// SFTP-only account, the nologin shell and ForceCommand echo. Table order is kept.
std::vector<ServerVariant> shell_variants() {
    std::vector<ServerVariant> v;
    for (auto s : all_variants())
        if (s != ServerVariant::ChrootSftpOnly && s != ServerVariant::NologinSftpServer &&
            s != ServerVariant::ForceCommandEcho)
            v.push_back(s);
    return v;
}

bool VariantServer::has_shell() const {
    const auto shells = shell_variants();
    return std::find(shells.begin(), shells.end(), variant_) != shells.end();
}

// Worked cases: DashShell prints nothing, so this gives true. PrintingSftpServer prints and is not
// PrintingShell, so it gives false. ForceCommandEcho gives false before the greeting is even
// looked at.
bool VariantServer::sftp_works() const {
    // SFTP run through the login shell meets its greeting; sshd's internal-sftp does not.
    return variant_ != ServerVariant::NologinSftpServer &&
           variant_ != ServerVariant::ForceCommandEcho &&
           (variant_ == ServerVariant::PrintingShell || !prints_greeting(variant_));
}

std::string variant_name(ServerVariant v) { return traits(v).name; }

// The lock is held for the whole start, so a caller asking for any other variant waits until this
// one is running or has failed.
VariantServer* VariantServer::shared(ServerVariant v) {
    std::lock_guard lk(shared_mu);
    if (!shared_servers.count(v) && !shared_reasons.count(v)) {
        std::string why = precheck(v);
        if (why.empty()) {
            try {
                shared_servers[v].reset(new VariantServer(v));
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        if (!why.empty()) shared_reasons[v] = why;
    }
    auto it = shared_servers.find(v);
    if (it == shared_servers.end()) {
        // A reason was stored above whenever no server was, so this lookup finds one.
        server_unavailable(variant_name(v), shared_reasons[v]);
        return nullptr;
    }
    return it->second.get();
}

// If shared(v) was never called, precheck runs now, and the text after the name may be empty when
// the variant could run.
std::string VariantServer::unavailable_reason(ServerVariant v) {
    std::lock_guard lk(shared_mu);
    auto it = shared_reasons.find(v);
    return variant_name(v) + ": " + (it == shared_reasons.end() ? precheck(v) : it->second);
}

VariantServer::VariantServer(ServerVariant v) : variant_(v) {
    // mkdtemp replaces the trailing X's and creates the folder with mode 0700, which the chmod
    // below widens. If it fails, nothing exists yet to clean up.
    std::string tmpl = (fs::temp_directory_path() / "kdvar-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The servers read the keys as the account.
    chmod(dir_.c_str(), 0755);
    // Unique on this machine while this process lives (one left by a dead process of the same
    // pid is replaced), and no longer than `ps` shows a user name: "kv", the pid in base 36, and
    // the variant's letter.
    user_ = "kv";
    // Worked example: pid 1000 is 27·36+28, which gives the digits "r" then "s", so
    // PrintingShell's account is "kvrsp".
    std::string pid;
    for (unsigned n = static_cast<unsigned>(getpid()); n != 0; n /= 36)
        pid.insert(pid.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    user_ += pid + traits(v).user_suffix;
    // A constructor that throws runs no destructor, so from here every failure calls clean_up
    // itself to remove the account and folders, then rethrows.
    try {
        make_key(key_path(), "ed25519", "");
        write_file(dir_ / "authorized_keys", read_file(key_path().string() + ".pub"), 0644);
        // Not below /tmp: tinysshd refuses keys in a home whose folders others may write.
        const fs::path home = "/home/" + user_;
        // The account's home "/upload" is a path inside the chroot, and local_dir_ is the same
        // folder seen from outside. Only that folder is chowned, so the chroot root itself stays
        // root's.
        if (v == ServerVariant::ChrootSftpOnly) {
            // Every folder on the way to a chroot is root's and no one else may write it.
            std::string root = "/run/kdvar-XXXXXX";
            if (!mkdtemp(root.data())) throw std::runtime_error("mkdtemp in /run failed");
            chroot_ = root;
            chmod(chroot_.c_str(), 0755);
            create_account(traits(v).shell, "/upload");
            local_dir_ = chroot_ / "upload";
            remote_dir_ = "/upload";
            fs::create_directories(local_dir_);
            must("chown " + user_ + ": " + shell_quote(local_dir_.string()));
        } else if (v == ServerVariant::BusyBox) {
            path_dir_ = dir_ / "bin";
            fs::create_directories(path_dir_);
            // The -s option creates a symlink for each applet in path_dir_, ash among them, before
            // the account is given that shell.
            must("/bin/busybox --install -s " + shell_quote(path_dir_.string()));
            create_account((path_dir_ / "ash").string(), home);
            local_dir_ = home;
            remote_dir_ = home.string();
        } else {
            create_account(traits(v).shell, home);
            local_dir_ = home;
            remote_dir_ = home.string();
        }
        // No variant both prints and reads, so each gets one startup file. .profile sources
        // .bashrc because login shells read .profile. Root writes both files, so they are chowned
        // to the account afterwards.
        if (prints_greeting(v) || reading_bashrc(v)) {
            write_file(home / ".bashrc", prints_greeting(v) ? kPrintingBashrc : reading_bashrc(v),
                       0644);
            write_file(home / ".profile", ". \"$HOME/.bashrc\"\n", 0644);
            must("chown " + user_ + ": " + shell_quote((home / ".bashrc").string()) + " " +
                 shell_quote((home / ".profile").string()));
        }
        // Each case picks the server and, for OpenSSH, the lines appended to the generated
        // sshd_config.
        switch (v) {
            case ServerVariant::PrintingShell:
            case ServerVariant::DashShell:
            case ServerVariant::StdinReadingShell:
            case ServerVariant::LineReadingShell:
            case ServerVariant::InputDrainingShell:
                start_openssh("");
                break;
            case ServerVariant::GermanLocale:
                start_openssh("SetEnv LANG=de_DE.UTF-8\n");
                break;
            case ServerVariant::FrenchLocale: {
                // A folder of the sessions' PATH where sh is bash.
                const fs::path sh_dir = dir_ / "sh-is-bash";
                fs::create_directories(sh_dir);
                // dir_ is new, so the link cannot already exist; create_symlink would throw if it
                // did.
                fs::create_symlink("/bin/bash", sh_dir / "sh");
                start_openssh("SetEnv LC_ALL=fr_FR.UTF-8 PATH=" + sh_dir.string() +
                              ":/usr/local/bin:/usr/bin:/bin\n");
                break;
            }
            case ServerVariant::NologinSftpServer:
            case ServerVariant::PrintingSftpServer:
                start_openssh(std::string("Subsystem sftp ") + kSftpServer + "\n");
                break;
            case ServerVariant::PrintingGesftpserver:
                start_openssh(std::string("Subsystem sftp ") + kGesftpserver + "\n");
                break;
            case ServerVariant::ForceCommandEcho:
                start_openssh("ForceCommand /bin/echo\n");
                break;
            case ServerVariant::BusyBox:
                start_openssh("SetEnv PATH=" + path_dir_.string() +
                              ":/usr/local/bin:/usr/bin:/bin\n");
                break;
            case ServerVariant::LowMaxStartups:
                start_openssh("MaxStartups 1\n");
                break;
            case ServerVariant::ChrootSftpOnly:
                // The Match block limits ChrootDirectory and ForceCommand to this account.
                start_openssh("Match User " + user_ + "\n  ChrootDirectory " + chroot_.string() +
                              "\n  ForceCommand internal-sftp\n");
                break;
            case ServerVariant::Dropbear:
            case ServerVariant::PrintingDropbear:
                log_ = dir_ / "log";
                host_key_pub_ = dir_ / "host_key.pub";
                // start_dropbear writes "host_key.pub" and "log" into dir_, so these two paths
                // point at its files. dir_/etc keeps its /etc changes private.
                pid_ = start_dropbear(dir_, port_, dir_ / "etc");
                break;
            case ServerVariant::Tinyssh:
                start_tinyssh();
                break;
        }
    } catch (...) {
        clean_up();
        throw;
    }
}

// Any account of the same name left by a dead process is deleted first, with errors ignored.
// useradd -M creates no home, and the flock serialises account changes with other test processes.
void VariantServer::create_account(const std::string& shell, const fs::path& home) {
    // One useradd at a time on this machine (the lock SshdFixture takes too).
    must("flock /tmp/kdtest-sshd-user.lock sh -c " +
         shell_quote("userdel -r " + user_ + " >/dev/null 2>&1; useradd -M -d " +
                     shell_quote(home.string()) + " -s " + shell + " " + user_ + " && echo " +
                     user_ + ":" + kPassword + " | chpasswd"));
    // Only real homes get a .ssh folder; the chroot account's "/upload" is skipped. The 0700, 0600
    // and 0755 modes match what OpenSSH's strict mode checks require before it accepts an
    // authorized_keys file.
    if (home.string().rfind("/home/", 0) == 0) {
        fs::create_directories(home / ".ssh");
        write_file(home / ".ssh" / "authorized_keys", read_file(key_path().string() + ".pub"),
                   0600);
        chmod((home / ".ssh").c_str(), 0700);
        chmod(home.c_str(), 0755);
        must("chown -R " + user_ + ": " + shell_quote(home.string()));
    }
}

void VariantServer::start_openssh(const std::string& extra_config) {
    // The sshd in Debian refuses to start without its privilege-separation folder /run/sshd.
    fs::create_directories("/run/sshd");
    make_key(dir_ / "host_key", "ed25519", "");
    host_key_pub_ = dir_ / "host_key.pub";
    log_ = dir_ / "sshd.log";
    const std::string config = (dir_ / "sshd_config").string();
    // The port is written into the config, so the lambda rewrites sshd_config for each port that
    // start_on_free_port tries (up to five). pid_ is -1 when none listened.
    pid_ = start_on_free_port(port_, [&](std::uint16_t port) {
        write_file(config, sshd_config(port, dir_, user_, extra_config, true), 0644);
        return start_listening("/usr/sbin/sshd", {"-D", "-f", config, "-E", log_.string()}, port,
                               "", dir_ / "etc");
    });
    if (pid_ <= 0) throw std::runtime_error("sshd did not start: " + log());
}

void VariantServer::start_tinyssh() {
    const fs::path keys = dir_ / "tinyssh-keys";
    // The key folder holds tinysshd's host keys, and printkey writes the public key to the file
    // that trust_in fingerprints.
    must("tinysshd-makekey -q " + shell_quote(keys.string()));
    host_key_pub_ = dir_ / "host_key.pub";
    must("tinysshd-printkey " + shell_quote(keys.string()) + " > " +
         shell_quote(host_key_pub_.string()));
    log_ = dir_ / "log";
    // tinysshd serves one connection on its standard input and output.
    pid_ = start_on_free_port(port_, [&](std::uint16_t port) {
        // systemd-socket-activate listens on the port and starts tinysshd for each connection with
        // the socket as its input and output. pid_ is the activator's, and its output goes to
        // log_.
        return start_listening(
            "/usr/bin/systemd-socket-activate",
            {"-l", "127.0.0.1:" + std::to_string(port), "-a", "--inetd", "/usr/sbin/tinysshd", "-v",
             "-x", "sftp=/usr/lib/openssh/sftp-server", keys.string()},
            port, log_.string(), dir_ / "etc");
    });
    if (pid_ <= 0) throw std::runtime_error("tinysshd did not start: " + log());
}

VariantServer::~VariantServer() { clean_up(); }

// user_ is cleared at the end, so a second call skips the account steps. The error_code forms of
// remove_all keep this from throwing in the destructor.
void VariantServer::clean_up() {
    stop(pid_);
    if (!user_.empty()) {
        // What the tests left running as the account goes with it.
        std::istringstream pids(run_capture("pgrep -u " + user_ + " 2>/dev/null"));
        for (pid_t p; pids >> p;) kill(p, SIGKILL);
        run_capture("crontab -u " + user_ + " -r >/dev/null 2>&1");
        run_capture("flock /tmp/kdtest-sshd-user.lock userdel -r " + user_ + " >/dev/null 2>&1");
        user_.clear();
    }
    std::error_code ec;
    if (!chroot_.empty()) fs::remove_all(chroot_, ec);
    fs::remove_all(dir_, ec);
}

std::string VariantServer::password() const {
    return variant_ == ServerVariant::Tinyssh ? "" : kPassword;
}

void VariantServer::trust_in(const fs::path& data_dir) const {
    write_known_host(data_dir, host() + ":" + std::to_string(port_), fingerprint_of(host_key_pub_));
}

nlohmann::json VariantServer::session(const std::string& id, bool by_password) const {
    // By password, the record holds no secret; the caller supplies password() when connecting.
    nlohmann::json auth =
        by_password ? nlohmann::json{{"type", "Password"}}
                    : nlohmann::json{{"type", "PrivateKey"}, {"path", key_path().string()}};
    return {{"id", id},          {"name", id},          {"host", host()},       {"port", port_},
            {"username", user_}, {"auth_method", auth}, {"folder_id", nullptr}, {"sort_order", 0}};
}

std::string VariantServer::run_in_server_view(const std::string& cmdline, int* status) const {
    // pid_ is the server process, so the command sees the same private /etc as the server and its
    // sessions.
    return run_in_namespace_of(pid_, cmdline, status);
}

std::string VariantServer::log() const { return read_file(log_); }

// If socket() fails, fd_ is -1. If connect fails, the constructor returns with first_line_ empty
// and the descriptor is closed only by the destructor.
PendingLogin::PendingLogin(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // One byte at a time: nothing after the line is taken.
    pollfd p{fd_, POLLIN, 0};
    char c = 0;
    while (c != '\n' && ::poll(&p, 1, 10000) == 1 && ::read(fd_, &c, 1) == 1) first_line_ += c;
}

PendingLogin::~PendingLogin() {
    if (fd_ >= 0) ::close(fd_);
}

nlohmann::json connect_new_tab(DriverClient& d, const fs::path& home, const VariantServer& server,
                               const std::string& tab) {
    // Returns the first answer that is not ok. Trusting the host key before connecting lets
    // connect_ssh accept the server without asking.
    auto r = d.call("setup_master_password", {{"password", "master-Pw-1"}});
    if (!r.value("ok", false)) return r;
    server.trust_in(home / ".keldarion");
    r = d.call("save_session_cmd", {{"session", server.session("s")}});
    if (!r.value("ok", false)) return r;
    return d.call("connect_ssh", {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}},
                  std::chrono::seconds(120));
}

}  // namespace kdtest
