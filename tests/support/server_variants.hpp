#pragma once

// Servers as users meet them, for the tests of every remote feature: one table of variants, each
// a loopback server with an account of its own (created for it, removed with it). Parameterise a
// suite over them:
//
//   INSTANTIATE_TEST_SUITE_P(Servers, MySuite, testing::ValuesIn(kdtest::shell_variants()),
//                            kdtest::VariantName{});
//
// and in the test: `auto* s = kdtest::VariantServer::shared(GetParam());
// if (!s) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));`

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace kdtest {

enum class ServerVariant {
    // OpenSSH; the account's bash prints "Welcome to build-host" on standard output and a line
    // on standard error from ~/.bashrc, for every command and for the login shell.
    PrintingShell,
    // OpenSSH; the account's login shell is dash.
    DashShell,
    // OpenSSH with "MaxStartups 1": while one login is pending, the next connection is refused
    // with "Exceeded MaxStartups".
    LowMaxStartups,
    // OpenSSH; a chrooted SFTP-only account (ForceCommand internal-sftp): a shell or a command
    // ends at once with "This service allows sftp connections only.".
    ChrootSftpOnly,
    // Debian's dropbear.
    Dropbear,
    // tinysshd (Ed25519 keys only, no password), started per connection by a socket activator.
    // It takes one session channel per connection: beside the terminal's, a tool's command or
    // SFTP is refused.
    Tinyssh,
    // OpenSSH; the account's login shell is /usr/sbin/nologin, SFTP is the sftp-server program
    // (run by that shell, which prints "This account is currently not available.").
    NologinSftpServer,
    // OpenSSH with "ForceCommand /bin/echo": every session, SFTP's too, prints an empty line.
    ForceCommandEcho,
    // As PrintingShell, with SFTP served by the sftp-server program through the login shell.
    PrintingSftpServer,
    // As PrintingShell, with SFTP served by gesftpserver through the login shell.
    PrintingGesftpserver,
    // Debian's dropbear, the account's bash printing as PrintingShell's.
    PrintingDropbear,
    // OpenSSH; the login shell is BusyBox's ash, and the sessions' PATH starts with a folder of
    // BusyBox applets (sh, ps, kill, sha256sum...; no crontab: the system's is found after it).
    BusyBox,
    // OpenSSH; the account's ~/.bashrc reads a line of standard input, waiting up to 2 s for it
    // ("read -r -t 2 line"), as some startup files do.
    StdinReadingShell,
    // OpenSSH; the account's ~/.bashrc waits for a line of standard input ("read -r line").
    LineReadingShell,
    // OpenSSH; for a command (no terminal) the account's ~/.bashrc reads standard input for a
    // second ("timeout 1 cat >/dev/null"), as an ssh, sudo -S or docker exec -i in it would.
    InputDrainingShell,
    // OpenSSH; the account's locale is German ("SetEnv LANG=de_DE.UTF-8"): free, uptime, kill
    // and the rest speak German and write decimal commas.
    GermanLocale,
    // OpenSSH; the account's locale is French ("SetEnv LC_ALL=fr_FR.UTF-8"), and its `sh` is
    // bash (as on servers where /bin/sh is bash: its kill speaks French too).
    FrenchLocale,
};

// Every variant, in the order above.
const std::vector<ServerVariant>& all_variants();
// The variants whose account runs commands.
std::vector<ServerVariant> shell_variants();
std::string variant_name(ServerVariant v);
// How gtest prints a parameter.
inline void PrintTo(ServerVariant v, std::ostream* os) { *os << variant_name(v); }
// Test names of a suite parameterised over variants.
struct VariantName {
    std::string operator()(const testing::TestParamInfo<ServerVariant>& info) const {
        return variant_name(info.param);
    }
};

class VariantServer {
  public:
    // The running server of `v` for this test process, started on first use and stopped (its
    // account removed) at exit; null when it cannot run here. Like SshdFixture::shared, in CI
    // that fails the test.
    static VariantServer* shared(ServerVariant v);
    // Why `shared(v)` returned null.
    static std::string unavailable_reason(ServerVariant v);

    ~VariantServer();
    VariantServer(const VariantServer&) = delete;
    VariantServer& operator=(const VariantServer&) = delete;

    ServerVariant variant() const { return variant_; }
    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    std::string user() const { return user_; }
    // "" when the server takes no password (Tinyssh).
    std::string password() const;
    // An authorised Ed25519 key without a passphrase (every variant takes it).
    std::filesystem::path key_path() const { return dir_ / "id_ed25519"; }
    bool has_shell() const;
    // Whether the account's SFTP works (no where SFTP meets what the account prints).
    bool sftp_works() const;
    // The folder that comes first on the sessions' PATH (BusyBox), else "".
    std::filesystem::path path_dir() const { return path_dir_; }
    // A folder the account may write: as the server shows it, and as this machine sees it.
    std::string remote_dir() const { return remote_dir_; }
    std::filesystem::path local_dir() const { return local_dir_; }

    // Writes "known_hosts.json" into an app's data folder so that it trusts this server's key.
    void trust_in(const std::filesystem::path& data_dir) const;
    // A session record for `save_session_cmd`: by the key, or by password (then pass
    // `password()` beside it).
    nlohmann::json session(const std::string& id, bool by_password = false) const;

    // Runs a shell command line as root where the server runs: changes to /etc made there are
    // seen by this server and its sessions only (e.g. an /etc/cron.deny naming the account).
    std::string run_in_server_view(const std::string& cmdline, int* status = nullptr) const;
    // The server's log so far.
    std::string log() const;

  private:
    explicit VariantServer(ServerVariant v);
    void create_account(const std::string& shell, const std::filesystem::path& home);
    void start_openssh(const std::string& extra_config);
    void start_tinyssh();
    void clean_up();

    ServerVariant variant_;
    std::filesystem::path dir_;
    std::filesystem::path chroot_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string user_;
    std::string remote_dir_;
    std::filesystem::path local_dir_;
    std::filesystem::path path_dir_;
    std::filesystem::path host_key_pub_;
    std::filesystem::path log_;
};

// A connection to 127.0.0.1:`port` that has read the server's first line (its version, or why
// it refuses the connection), held open until it goes: a login the server counts as pending.
class PendingLogin {
  public:
    explicit PendingLogin(std::uint16_t port);
    ~PendingLogin();
    PendingLogin(const PendingLogin&) = delete;
    PendingLogin& operator=(const PendingLogin&) = delete;

    const std::string& first_line() const { return first_line_; }

  private:
    int fd_ = -1;
    std::string first_line_;
};

class DriverClient;

// A first run of `d` (whose home is `home`): a vault, `server` trusted and saved as session
// "s" (by its key), and tab `tab` connected to it. connect_ssh's answer.
nlohmann::json connect_new_tab(DriverClient& d, const std::filesystem::path& home,
                               const VariantServer& server, const std::string& tab = "t");

}  // namespace kdtest
