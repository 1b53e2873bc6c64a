#pragma once

// What the loopback test servers share: starting a server on a free port, keys, accounts and
// the trust of a host key in a data folder.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kdtest::server_process {

std::string shell_quote(const std::string& s);
// Runs a shell command line; throws with its output when it fails.
void must(const std::string& cmdline);
std::uint16_t free_port();

// Starts `program` with `args`; it must listen on `port` on 127.0.0.1. Its output goes to
// `output` (or nowhere). With `private_etc`, it runs in a mount namespace of its own whose /etc
// is an overlay that keeps its changes in that folder, so what a test writes there (through
// `run_in_namespace_of`) no other process sees. The server's pid once it listens; -1 when it
// ended first (most likely the port was taken meanwhile: the caller tries another) or did not
// listen within 10 s (then it is stopped).
pid_t start_listening(const char* program, std::vector<std::string> args, std::uint16_t port,
                      const std::string& output = "",
                      const std::filesystem::path& private_etc = {});
// Starts a server with `start` on `port` (a free one when 0), and on up to four other free ports
// when it does not listen (another process may take a port first). The pid, or -1.
pid_t start_on_free_port(std::uint16_t& port, const std::function<pid_t(std::uint16_t)>& start);
// Debian's dropbear on 127.0.0.1 with a fresh Ed25519 host key in `dir` ("host_key",
// "host_key.pub") and its log in "log"; sets `port`. Throws when it does not start.
pid_t start_dropbear(const std::filesystem::path& dir, std::uint16_t& port,
                     const std::filesystem::path& private_etc = {});
// Stops a server started above and reaps it.
void stop(pid_t& pid);
// Runs a shell command line as root in the mount namespace of process `pid`.
std::string run_in_namespace_of(pid_t pid, const std::string& cmdline, int* status = nullptr);

void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode);
std::string read_file(const std::filesystem::path& p);

// "SHA256:..." of a public key file, as `ssh-keygen -l -E sha256` prints it.
std::string fingerprint_of(const std::filesystem::path& pub);
// A private key at `path` (and its ".pub") of `type`, protected by `passphrase` when not empty.
void make_key(const std::filesystem::path& path, const std::string& type,
              const std::string& passphrase);
// Writes "known_hosts.json" into an app's data folder (created when missing) that trusts the
// Ed25519 host key with `fingerprint` at "HOST:PORT".
void write_known_host(const std::filesystem::path& data_dir, const std::string& host_port,
                      const std::string& fingerprint);

// The generated sshd_config: the test defaults, each replaced by a line of `extra` with the
// same keyword, then `extra` itself (where a `Match` block may end it).
std::string sshd_config(std::uint16_t port, const std::filesystem::path& dir,
                        const std::string& allow_user, const std::string& extra, bool sftp);

}  // namespace kdtest::server_process
