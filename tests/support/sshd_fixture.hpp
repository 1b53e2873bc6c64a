#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kdtest {

// A real OpenSSH server on 127.0.0.1 with its own host key, configuration and port, and a
// test user with a password and an authorised key. It needs root (to run sshd and to create
// the user); `available()` says why it cannot run elsewhere so tests can skip.
class SshdFixture {
  public:
    // One server per test process, started on first use and stopped at exit.
    static SshdFixture* shared();
    // Why `shared()` returned null ("" when it did not).
    static std::string unavailable_reason();

    // A server of one's own (for tests that change its host key or its configuration, given as
    // lines appended to the generated sshd_config; a keyword given there replaces the
    // default of the same name, a "Subsystem sftp" line the built-in SFTP server; `sftp` false
    // leaves out the SFTP subsystem). Throws on failure.
    explicit SshdFixture(std::string extra_config = "", bool sftp = true);
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    std::string user() const { return "kdtest"; }
    std::string password() const { return "kd-test-Pa55"; }
    std::string user_home() const { return "/home/kdtest"; }

    // Private keys without a passphrase: authorised Ed25519 and RSA, and one never authorised.
    std::filesystem::path key_path() const { return dir_ / "id_ed25519"; }
    std::filesystem::path rsa_key_path() const { return dir_ / "id_rsa"; }
    std::filesystem::path unauthorised_key_path() const { return dir_ / "id_other"; }
    // An authorised key protected by a passphrase.
    std::filesystem::path passphrase_key_path() const { return dir_ / "id_locked"; }

    // "SHA256:..." of the current host key, as `ssh-keygen -l -E sha256` prints it.
    std::string host_key_fingerprint() const;
    std::string host_key_type() const { return host_key_type_; }
    // Writes "known_hosts.json" into an app's data folder (created when missing) so that it
    // trusts this server's current key; with `as_port`, as the key of that port (a relay's).
    void trust_in(const std::filesystem::path& data_dir, std::uint16_t as_port = 0) const;

    // The server log so far; `log_mark()` and `log_since()` look at a part of it.
    std::string log() const;
    std::size_t log_mark() const { return log().size(); }
    std::string log_since(std::size_t mark) const;
    // Waits (up to 10 s) until the log from `mark` on contains `needle`.
    bool wait_log(const std::string& needle, std::size_t mark = 0) const;

    // Replaces the host key with a fresh one of `type` ("ed25519", "rsa", "ecdsa") and restarts
    // the server on the same port.
    void swap_host_key(const std::string& type = "ed25519");

    std::filesystem::path dir() const { return dir_; }

  private:
    void start();
    void stop();

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string extra_config_;
    bool sftp_ = true;
    std::string host_key_type_ = "ed25519";
};

// Debian's dropbear on 127.0.0.1 for the SshdFixture's test user (password login): another
// server than OpenSSH's, with its own answers to channel and subsystem requests. Needs root and
// the package; `unavailable_reason()` says why it cannot run. Throws on failure.
class DropbearServer {
  public:
    static std::string unavailable_reason();
    explicit DropbearServer(const SshdFixture& users);
    ~DropbearServer();
    DropbearServer(const DropbearServer&) = delete;
    DropbearServer& operator=(const DropbearServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    // As SshdFixture::trust_in, for this server's key.
    void trust_in(const std::filesystem::path& data_dir) const;
    std::string log() const;

  private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Runs a shell command line and returns its standard output (test helper).
std::string run_capture(const std::string& cmdline, int* status = nullptr);

}  // namespace kdtest
