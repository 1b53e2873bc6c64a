#include "sftp/sftp_open.hpp"

#include <functional>
#include <mutex>
#include <optional>

#include "sftp/sftp_channel.hpp"
#include "ssh/ssh_manager.hpp"

namespace kd {

namespace {

std::string lost(const std::string& text) { return std::string(SFTP_CONNECTION_LOST) + text; }

const char* const kChanged = "SSH connection changed while opening SFTP";
const char* const kTimedOut = "SFTP open timed out after 30 seconds";

// Opens the channel under the handle lock; the lock is let go as soon as the channel answered.
Result<std::shared_ptr<SftpClient>> open_channel(SshClient& handle,
                                                 SftpClock::time_point deadline) {
    std::unique_lock lk(handle.mu, std::defer_lock);
    if (!lk.try_lock_until(deadline)) return err(lost(kTimedOut));
    auto made = handle.reactor().call<std::shared_ptr<SftpClient>>(
        [](SshReactor* r) { return r ? start_sftp_channel(*r) : nullptr; }, deadline);
    if (!made && SftpClock::now() >= deadline) return err(lost(kTimedOut));
    if (!made || !*made) return err(lost("Channel open failed: connection closed"));
    auto client = std::move(*made);
    auto ready = client->wait_stream(deadline);
    if (!ready || !*ready) {
        client->close();
        return err(ready ? ready->error() : lost(kTimedOut));
    }
    return client;
}

enum class Settled { Placed, Kept, Gone, Undecided };

// Puts a temporary file that may be the only copy where it belongs: renamed into place when
// its target is missing (a plain rename never replaces a name). Beside a target that exists it
// stays: it holds content that never got in place, and a failed save may have named it.
Settled settle_only_copy(SftpClient& c, const std::string& tmp, const std::string& target) {
    auto still_there = [&] {
        auto t = c.lstat(tmp);
        if (t) return Settled::Kept;
        return t.error().is_status(sftp_status::NO_SUCH_FILE) ? Settled::Gone : Settled::Undecided;
    };
    auto st = c.lstat(target);
    if (st) return still_there();
    if (!st.error().is_status(sftp_status::NO_SUCH_FILE)) return Settled::Undecided;
    auto moved = c.rename(tmp, target);
    if (moved) return Settled::Placed;
    if (moved.error().is_status(sftp_status::NO_SUCH_FILE)) return Settled::Gone;
    // Made meanwhile by someone else.
    if (c.lstat(target)) return still_there();
    return Settled::Undecided;
}

// Deals with what earlier sessions left, on a session just installed (so none of theirs is
// still being written), and tells `prep` what became of each.
void settle_stale_files(SftpClient& c, SftpSessionPrep* prep, const std::string& tab_id,
                        const std::string& server, const SftpStaleFiles& stale) {
    SftpStaleFiles done, left;
    for (const auto& [tmp, target] : stale.only_copies) {
        switch (settle_only_copy(c, tmp, target)) {
            case Settled::Placed:
                done.only_copies.emplace_back(tmp, target);
                break;
            case Settled::Kept:
                done.kept.emplace_back(tmp, target);
                break;
            case Settled::Gone:
                done.remove.push_back(tmp);
                break;
            case Settled::Undecided:
                left.only_copies.emplace_back(tmp, target);
                break;
        }
    }
    done.partly_written = stale.partly_written;
    // A plain temporary file whose removal got lost costs only a leftover.
    auto& removed = (c.remove_unawaited(stale.remove) ? done : left).remove;
    removed.insert(removed.end(), stale.remove.begin(), stale.remove.end());
    if (prep && !done.empty()) prep->dealt_with(tab_id, server, done);
    if (prep && !left.empty()) prep->not_removed(tab_id, server, left);
}

// Opens a channel on the tab's connection, starts SFTP on it, shows it to `prep`, and hands
// it to `install` while the connection is still attempt `attempt`; then deals with what
// earlier sessions left. Null when it was not installed.
Result<std::shared_ptr<SftpClient>> start_session(
    SshManager& ssh, SshClient& handle, const Uuid& attempt, const std::string& tab_id,
    SftpClock::time_point deadline, SftpSessionPrep* prep,
    std::chrono::milliseconds request_timeout,
    const std::function<bool(const std::shared_ptr<SftpClient>&)>& install) {
    auto client = open_channel(handle, deadline);
    if (!client) return err(client.error());
    if (auto init = (*client)->init(deadline); !init) {
        (*client)->close();
        if (SftpClock::now() >= deadline) return err(lost(kTimedOut));
        return err("SFTP session init failed: " + init.error().text);
    }
    (*client)->set_request_timeout(request_timeout);
    // Prepared before the install, so no command of the new session comes before it.
    const std::string& server = handle.server();
    SftpStaleFiles stale;
    if (prep) stale = prep->prepare(*client, tab_id, server);
    // Installed only while the tab's connection is still the one it was opened on: an open
    // never answers for a connection that has ended meanwhile.
    bool installed = false;
    ssh.while_current(tab_id, attempt, [&] { installed = install(*client); });
    if (!installed) {
        (*client)->close();
        if (prep && !stale.empty()) prep->not_removed(tab_id, server, stale);
        return std::shared_ptr<SftpClient>();
    }
    settle_stale_files(**client, prep, tab_id, server, stale);
    return std::move(*client);
}

// A new channel for a session whose channel ended, put in its place under the same id. Null
// when another caller replaced it first; the error says why a new one could not be had.
Result<std::shared_ptr<SftpClient>> reopen_channel(SshManager& ssh, SftpManager& sftp,
                                                   const std::string& tab_id,
                                                   const std::shared_ptr<SftpClient>& ended,
                                                   SftpSessionPrep* prep,
                                                   std::chrono::milliseconds request_timeout) {
    auto conn = ssh.get_connection_with_attempt(tab_id);
    if (!conn) return err(lost("No SSH connection for tab " + tab_id));
    auto [handle, attempt] = std::move(*conn);
    return start_session(ssh, *handle, attempt, tab_id, SftpClock::now() + SFTP_OPEN_TIMEOUT, prep,
                         request_timeout,
                         [&, &attempt = attempt](const std::shared_ptr<SftpClient>& fresh) {
                             return sftp.replace_session(tab_id, attempt, ended, fresh);
                         });
}

}  // namespace

Result<std::string> open_sftp_session(SshManager& ssh, SftpManager& sftp, const std::string& tab_id,
                                      SftpClock::time_point deadline, SftpSessionPrep* prep,
                                      std::chrono::milliseconds request_timeout) {
    auto conn = ssh.get_connection_with_attempt(tab_id);
    if (!conn) return err(lost("No SSH connection for tab " + tab_id));
    auto [handle, attempt] = std::move(*conn);

    std::optional<Uuid> open_id = sftp.begin_open(tab_id, attempt);
    if (!open_id) return err(lost(kChanged));

    auto client = start_session(ssh, *handle, attempt, tab_id, deadline, prep, request_timeout,
                                [&, &attempt = attempt](const std::shared_ptr<SftpClient>& fresh) {
                                    return sftp.install_session(tab_id, attempt, *open_id, fresh);
                                });
    if (!client) return err(client.error());
    if (!*client) return err(lost(kChanged));
    handle->reactor().note_sftp_opened();
    return open_id->to_text();
}

Result<std::pair<std::shared_ptr<SftpClient>, std::string>> sftp_client_for(
    SshManager& ssh, SftpManager& sftp, const std::string& tab_id, SftpSessionPrep* prep,
    std::chrono::milliseconds request_timeout) {
    auto session = get_sftp_session_with_id(sftp, tab_id);
    if (!session) return err(session.error());
    auto client = std::dynamic_pointer_cast<SftpClient>(session->first);
    if (!client) return err(lost("No SFTP session for tab " + tab_id));
    auto ended = client->ended_with();
    if (!ended) return std::make_pair(std::move(client), std::move(session->second));
    // The channel ended alone (the server's SFTP process died) while the connection may hold:
    // one new channel, tried once for this call.
    auto fresh = reopen_channel(ssh, sftp, tab_id, client, prep, request_timeout);
    if (!fresh) {
        std::string cause = fresh.error();
        if (cause.rfind(SFTP_CONNECTION_LOST, 0) == 0)
            cause.erase(0, std::string_view(SFTP_CONNECTION_LOST).size());
        return err(lost("The SFTP channel ended (" + ended->text +
                        ") and a new one could not be opened: " + cause));
    }
    if (*fresh) return std::make_pair(std::move(*fresh), std::move(session->second));
    // Replaced by another call meanwhile: that one's, as it is.
    auto now = get_sftp_session_with_id(sftp, tab_id);
    if (!now) return err(now.error());
    auto current = std::dynamic_pointer_cast<SftpClient>(now->first);
    if (!current) return err(lost("No SFTP session for tab " + tab_id));
    return std::make_pair(std::move(current), std::move(now->second));
}

Result<std::shared_ptr<SftpClient>> get_sftp_client(SftpManager& sftp, const std::string& tab_id) {
    auto session = get_sftp_session(sftp, tab_id);
    if (!session) return err(session.error());
    auto client = std::dynamic_pointer_cast<SftpClient>(*session);
    if (!client) return err(lost("No SFTP session for tab " + tab_id));
    return client;
}

}  // namespace kd
