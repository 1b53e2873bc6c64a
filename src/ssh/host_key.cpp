/*
 * Checks a server's host key against known_hosts.json and, when the key is new or changed, asks
 * the user through an event and waits for the answer. HostKeyState is shared by connects.
 * Questions are kept per host id and fingerprint, so concurrent connects to one key share one
 * prompt and its answer. Refusals are remembered with their time, and a count of stored keys lets
 * a check notice that the file changed after it read it. check_server_key loops: it reads the
 * file, asks, and waits under the cancel and both deadlines. An accepted key is then saved under a
 * process-wide lock and reported back to the state.
 */
#include "ssh/host_key.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <ctime>

#include "core/base64.hpp"
#include "core/event_names.hpp"
#include "core/json_text.hpp"
#include "ssh/known_hosts.hpp"

namespace kd {

namespace {

// Load, insert and save of "known_hosts.json" run one at a time in the process, so two
// acceptances cannot interleave their writes through the one temporary file.
std::mutex known_hosts_write_mu;

// A negative clock reading is written as "0".
std::string unix_seconds_text() {
    std::time_t t = std::time(nullptr);
    return t < 0 ? "0" : std::to_string(static_cast<long long>(t));
}

}  // namespace

// Base64 of the SHA-256 digest with the '=' padding removed: 32 bytes encode to 44 characters, one
// of them padding, leaving 43. A failed hash yields the bare prefix.
std::string host_key_fingerprint(ssh_key_struct* key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "SHA256:";
    std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(hash), len));
    ssh_clean_pubkey_hash(&hash);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

// libssh gives null for a type it cannot name.
std::string host_key_type(ssh_key_struct* key) {
    const char* name = ssh_key_type_to_char(ssh_key_type(key));
    return name ? name : "unknown";
}

std::string host_id(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

std::string to_json(const HostKeyPrompt& p) {
    JsonTextWriter w(false);
    w.begin_object();
    w.string_member("host", p.host);
    w.unsigned_member("port", p.port);
    w.string_member("key_type", p.key_type);
    w.string_member("fingerprint", p.fingerprint);
    w.string_member("status", p.status);
    w.opt_string_member("old_fingerprint", p.old_fingerprint);
    w.opt_string_member("old_key_type", p.old_key_type);
    w.end_object();
    return w.take();
}

// Returns at an answer, an interrupt or the deadline. The result is whatever answer has arrived by
// then, so nullopt means none came.
std::optional<bool> HostKeyState::Waiter::wait_until(
    std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return answer_.has_value() || interrupted_; });
    return answer_;
}

void HostKeyState::Waiter::interrupt() {
    std::lock_guard lk(mu_);
    interrupted_ = true;
    cv_.notify_all();
}

// The first answer wins; later ones only wake the waiter again.
void HostKeyState::Waiter::answer(bool accepted) {
    std::lock_guard lk(mu_);
    if (!answer_) answer_ = accepted;
    cv_.notify_all();
}

std::uint64_t HostKeyState::stored_count() const {
    std::lock_guard lk(mu_);
    return stored_;
}

// Returns nullopt when a key was stored after the caller read the file, so the caller reads it
// again. A remembered refusal of this key that came at or after the connect was received answers
// false at once. An existing question about the same fingerprint gains this waiter and passes on
// any answer it already has. Otherwise a new question expires after answer_timeout, and opened
// tells the caller to send the prompt.
std::optional<HostKeyState::Asked> HostKeyState::ask(const std::string& id,
                                                     const std::string& fingerprint,
                                                     std::uint64_t seen,
                                                     Clock::time_point received_at,
                                                     std::chrono::milliseconds answer_timeout) {
    std::lock_guard lk(mu_);
    if (stored_ != seen) return std::nullopt;
    auto w = std::make_shared<Waiter>();
    if (auto r = refused_.find({id, fingerprint});
        r != refused_.end() && received_at <= r->second) {
        w->answer(false);
        return Asked{w, false};
    }
    auto& questions = pending_[id];
    for (auto& q : questions) {
        if (q.fingerprint != fingerprint) continue;
        q.waiters.push_back(w);
        if (q.answer) w->answer(*q.answer);
        return Asked{w, false, q.expires};
    }
    const auto expires = Clock::now() + answer_timeout;
    questions.push_back(Question{fingerprint, std::nullopt, {w}, expires});
    return Asked{w, true, expires};
}

// Removes the waiter from every question about the id. A question left with no waiters is dropped,
// so its answer no longer reaches later connects.
void HostKeyState::forget(const std::string& id, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto& questions = it->second;
    for (auto q = questions.begin(); q != questions.end();) {
        std::erase(q->waiters, waiter);
        q = q->waiters.empty() ? questions.erase(q) : q + 1;
    }
    if (questions.empty()) pending_.erase(it);
}

// Called with mu_ held. The refusal time recorded here is what ask compares received_at against.
void HostKeyState::refuse_locked(const std::string& id, Question& q) {
    q.answer = false;
    for (auto& w : q.waiters) w->answer(false);
    refused_[{id, q.fingerprint}] = Clock::now();
}

// Refuses only an unanswered question this waiter joined, so a timeout refuses for every connect
// sharing that question.
void HostKeyState::expire(const std::string& id, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto& questions = it->second;
    std::erase_if(questions, [&](Question& q) {
        if (std::find(q.waiters.begin(), q.waiters.end(), waiter) == q.waiters.end()) return false;
        // An answer that came as the time ran out stands.
        if (q.answer) return false;
        refuse_locked(id, q);
        return true;
    });
    if (questions.empty()) pending_.erase(it);
}

// Raising stored_ makes any ask that was given an older count return nullopt. The key's refusal
// and its questions are cleared.
void HostKeyState::stored(const std::string& id, const std::string& fingerprint) {
    std::lock_guard lk(mu_);
    ++stored_;
    refused_.erase({id, fingerprint});
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    std::erase_if(it->second, [&](const Question& q) { return q.fingerprint == fingerprint; });
    if (it->second.empty()) pending_.erase(it);
}

// Without a fingerprint, every unanswered question about the id is answered. A refused question is
// removed, while an accepted one is kept.
void HostKeyState::respond(const std::string& id, bool accepted,
                           const std::optional<std::string>& fingerprint) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto& questions = it->second;
    for (auto q = questions.begin(); q != questions.end();) {
        if (q->answer || (fingerprint && q->fingerprint != *fingerprint)) {
            ++q;
            continue;
        }
        if (!accepted) {
            refuse_locked(id, *q);
            q = questions.erase(q);
            continue;
        }
        // An accepted key's question stays open until the key is stored: a connect that
        // comes to the same key meanwhile is answered by it.
        q->answer = true;
        for (auto& w : q->waiters) w->answer(true);
        ++q;
    }
    if (questions.empty()) pending_.erase(it);
}

// Counts only the waiters of questions that are still unanswered.
std::size_t HostKeyState::waiting(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return 0;
    std::size_t n = 0;
    for (const auto& q : it->second) n += q.answer ? 0 : q.waiters.size();
    return n;
}

Result<HostKeyVerdict> check_server_key(const HostKeyCheck& check, const std::string& key_type,
                                        const std::string& fingerprint,
                                        std::chrono::steady_clock::time_point connect_deadline,
                                        const ConnectCancel* cancel) {
    const std::string id = host_id(check.host, check.port);
    for (;;) {
        // Taken before the file is read, so a key stored in between makes ask return nullopt and
        // the loop reads the file again.
        const std::uint64_t seen = check.state.stored_count();
        auto known = load_known_hosts(check.data_dir);
        if (!known) return err(known.error());

        HostKeyPrompt prompt{check.host, check.port,   key_type,    fingerprint,
                             "new",      std::nullopt, std::nullopt};
        if (auto it = known->find(id); it != known->end()) {
            if (it->second.fingerprint == fingerprint) return HostKeyVerdict::Accepted;
            prompt.status = "changed";
            prompt.old_fingerprint = it->second.fingerprint;
            prompt.old_key_type = it->second.key_type;
        }
        const HostKeyVerdict refused =
            prompt.old_fingerprint ? HostKeyVerdict::RefusedChanged : HostKeyVerdict::Refused;

        // Without a cancel, received_at is the maximum time, so a remembered refusal never answers
        // this check.
        const auto received_at =
            cancel ? cancel->received_at : HostKeyState::Clock::time_point::max();
        auto asked = check.state.ask(id, fingerprint, seen, received_at, check.answer_timeout);
        // A key was stored since the file was read: it may be this one.
        if (!asked) continue;
        const auto& waiter = asked->waiter;
        // Only the connect that opened the question sends the prompt.
        if (asked->opened) check.events.emit(events::host_key_verify(), to_json(prompt));
        std::optional<bool> answer;
        {
            // The hook lives only for the wait; firing it interrupts the waiter.
            std::optional<ConnectCancel::Hook> hook;
            if (cancel) hook.emplace(cancel->on_cancel([waiter] { waiter->interrupt(); }));
            answer = waiter->wait_until(std::min(asked->expires, connect_deadline));
        }
        // A cancel outranks any answer: the waiter leaves its question and the key counts as
        // refused.
        if (cancel && cancel->cancelled()) {
            check.state.forget(id, waiter);
            return refused;
        }
        if (!answer) {
            // Whichever limit came first ended the wait.
            if (connect_deadline < asked->expires) {
                check.state.forget(id, waiter);
                return HostKeyVerdict::ConnectTimedOut;
            }
            // The question is refused unless it was answered. The second wait, with its deadline
            // already reached, returns at once with any answer that came meanwhile.
            check.state.expire(id, waiter);
            answer = waiter->wait_until(HostKeyState::Clock::now());
            // An acceptance that came as the time ran out stands.
            if (!answer) return refused;
        }
        if (!*answer) return refused;

        // Held until return, over the reread, the save and the report to the state.
        std::lock_guard lk(known_hosts_write_mu);
        // Read again, rather than reusing the earlier load, so that keys stored since then are
        // kept in what gets saved.
        auto fresh = load_known_hosts(check.data_dir);
        if (!fresh) {
            check.state.forget(id, waiter);
            return err(fresh.error());
        }
        // Another connect answered by the same question stored it already.
        if (auto it = fresh->find(id);
            it == fresh->end() || it->second.fingerprint != fingerprint) {
            (*fresh)[id] = StoredHostKey{key_type, fingerprint, unix_seconds_text()};
            if (auto s = save_known_hosts(check.data_dir, *fresh); !s) {
                check.state.forget(id, waiter);
                return err(s.error());
            }
        }
        // Clears this key's questions and raises the stored count that other checks compare
        // against.
        check.state.stored(id, fingerprint);
        return HostKeyVerdict::Accepted;
    }
}

}  // namespace kd
