#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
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

// Host-key questions waiting for the user's answer, by host id: one question per server key,
// however many connects wait on it. An accepted question stays open until its key is stored,
// and a connect that read "known_hosts.json" before a key was stored reads it again, so no
// key is asked about twice. A key refused (by the user, or by no answer in time) stays refused
// for every connect received before the refusal, so the tabs of one restore that come to it
// later are not asked again; a connect received afterwards asks anew.
class HostKeyState {
  public:
    using Clock = std::chrono::steady_clock;

    class Waiter {
      public:
        // The answer, or nothing when `deadline` passed first.
        std::optional<bool> wait_until(Clock::time_point deadline);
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

    struct Asked {
        std::shared_ptr<Waiter> waiter;
        bool opened = false;  // a new question: its event goes out
        // When the question goes unanswered.
        Clock::time_point expires = Clock::time_point::max();
    };

    // Counts the keys stored; a check takes it before it reads "known_hosts.json".
    std::uint64_t stored_count() const;
    // Joins the question about `fingerprint` at `host_id` (answered at once when it was
    // accepted already, or when the key was refused since `received_at`, when the connect was
    // received), or opens one that goes unanswered after `answer_timeout`, registered before
    // the event goes out so an immediate answer finds it. Nothing when a key was stored since
    // `stored_count` was `seen`: the file is to be read again.
    std::optional<Asked> ask(const std::string& host_id, const std::string& fingerprint,
                             std::uint64_t seen,
                             Clock::time_point received_at = Clock::time_point::max(),
                             std::chrono::milliseconds answer_timeout = HOST_KEY_ANSWER_TIMEOUT);
    // A waiter that stopped waiting leaves; a question nobody waits on any more closes.
    void forget(const std::string& host_id, const std::shared_ptr<Waiter>& waiter);
    // The question of `waiter` went unanswered for its time: it is refused as the user's
    // rejection is.
    void expire(const std::string& host_id, const std::shared_ptr<Waiter>& waiter);
    // The accepted key is in "known_hosts.json": its question closes.
    void stored(const std::string& host_id, const std::string& fingerprint);
    // Answers the questions about `host_id`. With a fingerprint, only the question that showed
    // that key; the others keep waiting.
    void respond(const std::string& host_id, bool accepted,
                 const std::optional<std::string>& fingerprint);
    // Connects waiting for an answer about `host_id`.
    std::size_t waiting(const std::string& host_id);

  private:
    struct Question {
        std::string fingerprint;
        std::optional<bool> answer;
        std::vector<std::shared_ptr<Waiter>> waiters;
        Clock::time_point expires;
    };
    // Under `mu_`: the key's question ends refused; connects received until now are refused
    // without a question.
    void refuse_locked(const std::string& host_id, Question& q);

    mutable std::mutex mu_;
    std::unordered_map<std::string, std::vector<Question>> pending_;
    // When each key was last refused, by host id and fingerprint.
    std::map<std::pair<std::string, std::string>, Clock::time_point> refused_;
    std::uint64_t stored_ = 0;
};

// RefusedChanged: a key other than the one stored for the server was not accepted.
enum class HostKeyVerdict { Accepted, Refused, RefusedChanged, ConnectTimedOut };

struct HostKeyCheck {
    EventSink& events;
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path data_dir;
    HostKeyState& state;
    std::chrono::milliseconds answer_timeout = HOST_KEY_ANSWER_TIMEOUT;
};

// Compares the presented key with "known_hosts.json"; an unknown or changed key is put to the
// user and, once accepted, stored. The wait ends at the answer time-out (refused) or at the
// connect's own deadline (ConnectTimedOut), or at `cancel` (refused). A key refused since the
// connect was received (the cancel's `received_at`) is refused without a question. Errors are
// the known-hosts file's texts.
Result<HostKeyVerdict> check_server_key(const HostKeyCheck& check, const std::string& key_type,
                                        const std::string& fingerprint,
                                        std::chrono::steady_clock::time_point connect_deadline,
                                        const ConnectCancel* cancel = nullptr);

}  // namespace kd
