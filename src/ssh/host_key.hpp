#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"
#include "core/result.hpp"
#include "ssh/connect_cancel.hpp"

struct ssh_key_struct;

namespace kd {

inline constexpr std::chrono::seconds HOST_KEY_ANSWER_TIMEOUT{60};

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key's wire blob.
std::string host_key_fingerprint(ssh_key_struct* key);
// The SSH algorithm name of the key ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...).
std::string host_key_type(ssh_key_struct* key);
// "{host}:{port}", the host exactly as stored.
std::string host_id(const std::string& host, std::uint16_t port);

// The payload of "host-key-verify".
struct HostKeyPrompt {
    std::string host;
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;
    std::string status;  // "new" or "changed"
    std::optional<std::string> old_fingerprint;
    std::optional<std::string> old_key_type;
};
std::string to_json(const HostKeyPrompt& p);

// Host-key questions waiting for the user's answer, by host id.
class HostKeyState {
  public:
    class Waiter {
      public:
        // The answer, or nothing when `deadline` passed first.
        std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline);
        // Ends the wait without an answer.
        void interrupt();

      private:
        friend class HostKeyState;
        void answer(bool accepted);
        std::mutex mu_;
        std::condition_variable cv_;
        std::optional<bool> answer_;
        bool interrupted_ = false;
    };

    // Registers a question about `fingerprint` before the event goes out, so an immediate
    // answer finds it.
    std::shared_ptr<Waiter> ask(const std::string& host_id, const std::string& fingerprint);
    // A question that stopped waiting leaves the list.
    void forget(const std::string& host_id, const std::shared_ptr<Waiter>& waiter);
    // Answers the questions about `host_id`, in the order they were asked. With a fingerprint,
    // only the questions that showed that key are answered; the others keep waiting.
    void respond(const std::string& host_id, bool accepted,
                 const std::optional<std::string>& fingerprint);
    std::size_t waiting(const std::string& host_id);

  private:
    struct Entry {
        std::string fingerprint;
        std::shared_ptr<Waiter> waiter;
    };
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<Entry>> pending_;
};

enum class HostKeyVerdict { Accepted, Refused, ConnectTimedOut };

struct HostKeyCheck {
    EventSink& events;
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path data_dir;
    HostKeyState& state;
    std::chrono::milliseconds answer_timeout = HOST_KEY_ANSWER_TIMEOUT;
};

// Compares the presented key with "known_hosts.json"; an unknown or changed key is put to the
// user and, once accepted, stored. The wait ends at the answer time-out (Refused) or at the
// connect's own deadline (ConnectTimedOut), or at `cancel` (Refused). Errors are the
// known-hosts file's texts.
Result<HostKeyVerdict> check_server_key(const HostKeyCheck& check, const std::string& key_type,
                                        const std::string& fingerprint,
                                        std::chrono::steady_clock::time_point connect_deadline,
                                        const ConnectCancel* cancel = nullptr);

}  // namespace kd
