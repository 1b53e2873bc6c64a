#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kdtest {

// A relay on 127.0.0.1 in front of an SSH server that can stall a login at a chosen step: it
// reads the client's stream packet by packet (the version line, then the binary packets; their
// lengths stay readable after the key exchange when the server allows only AES-GCM) and holds
// the client's packets from the n-th on, while the server's bytes still pass. It can also reset
// a connection as soon as it comes, as a server over its limit of logins in progress does,
// refuse one with a line, say text before the server's version, leave one unanswered (a dead
// backend behind the address) and cut every connection it relays.
class SshProxy {
  public:
    explicit SshProxy(std::uint16_t server_port);
    ~SshProxy();
    SshProxy(const SshProxy&) = delete;
    SshProxy& operator=(const SshProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Client packets forwarded before the hold: 1 holds the key-exchange init, and after the
    // key exchange (init, reply, new keys: 3 packets) come the service request, the login,
    // the channel open, the terminal and the shell requests. 0 holds nothing. Set before the
    // connection comes.
    void hold_from(int nth) { hold_from_ = nth; }
    // The next `n` connections are reset at once.
    void reset_next(int n) { reset_next_ = n; }
    // The next `n` connections get `words` (with whatever line end they carry, or none at all)
    // and are closed; in order, so that the client sees a close and not a reset.
    void refuse_next(int n, const std::string& words);
    // The next `n` connections are accepted and never answered, until the relay goes.
    void silence_next(int n) { silence_next_ = n; }
    // Sent to every later connection before the server's first bytes.
    void say_first(const std::string& text);
    // Ends every connection relayed so far, as a network that fails does.
    void cut_all() { ++cuts_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

  private:
    void accept_loop();
    void relay(int client);
    void refuse(int client, const std::string& words);

    std::uint16_t server_port_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> hold_from_{0};
    std::atomic<int> reset_next_{0};
    std::atomic<int> silence_next_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> cuts_{0};
    std::mutex mu_;
    int refuse_next_ = 0;
    std::string refusal_;
    std::string first_words_;
    std::vector<int> silent_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

// A server on 127.0.0.1 that is not an SSH server: to whatever arrives it answers as a web
// server does, and keeps the connection open.
class WebLikeServer {
  public:
    WebLikeServer();
    ~WebLikeServer();
    WebLikeServer(const WebLikeServer&) = delete;
    WebLikeServer& operator=(const WebLikeServer&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kdtest
