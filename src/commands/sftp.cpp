/*
 * Exposes a tab's SFTP file operations and transfers as commands. File operations go through
 * session_for, which checks the vault and fetches or reopens the tab's client. Each text path is
 * then converted to the server's form with remote_path_from_text before the files module is
 * called. Results are JSON built by hand, with entry_json for each listing entry. Uploads and
 * downloads call client_of directly because their jobs also need the session id.
 */
#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "core/event_names.hpp"
#include "files/remote_names.hpp"
#include "files/remote_temp_files.hpp"
#include "files/remote_tree.hpp"
#include "files/sftp_ops.hpp"
#include "files/transfers.hpp"
#include "files/upload_source.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp_open.hpp"

namespace kd {

namespace {

// Keys in the order the front end's type lists them.
std::string entry_json(const SftpEntry& e) {
    // Name and path go back to text through remote_name_to_text before quoting. size is a bare
    // number, modified is its number in quotes or null, and permissions is a string or null. For
    // example, a 4-byte file with modified 42 and no permissions ends with
    // "size":4,"modified":"42","permissions":null}.
    std::string j = "{\"name\":" + json_text(remote_name_to_text(e.name)) +
                    ",\"path\":" + json_text(remote_name_to_text(e.path)) +
                    ",\"is_dir\":" + json_bool(e.is_dir) + ",\"size\":" + std::to_string(e.size) +
                    ",\"modified\":";
    j += e.modified ? "\"" + std::to_string(*e.modified) + "\"" : json_null();
    j += ",\"permissions\":";
    j += e.permissions ? json_text(*e.permissions) : json_null();
    return j + "}";
}

// The tab's client with its session id; a channel that ended alone is opened again.
Result<std::pair<std::shared_ptr<SftpClient>, std::string>> client_of(CommandContext& c,
                                                                      const std::string& tab_id) {
    // The second half of the pair is the session id; the temp-file tracker is passed as a raw
    // pointer taken from the app's owner.
    return sftp_client_for(*c.app.ssh, *c.app.sftp, tab_id, c.app.remote_temp_files.get());
}

// The vault check, then the tab's session.
Result<std::shared_ptr<SftpClient>> session_for(CommandContext& c, const std::string& tab_id) {
    // The vault check comes before client_of, so a locked vault never leads to a channel being
    // opened or reopened.
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto s = client_of(c, tab_id);
    if (!s) return err(s.error());
    // Only the client is kept; callers that need the session id use client_of themselves.
    return std::move(s->first);
}

Result<std::string> sftp_open_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    // The deadline is fixed before the vault check, so any wait on the store's lock counts against
    // SFTP_OPEN_TIMEOUT.
    auto deadline = SftpClock::now() + SFTP_OPEN_TIMEOUT;
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto id =
        open_sftp_session(*c.app.ssh, *c.app.sftp, tab_id, deadline, c.app.remote_temp_files.get());
    if (!id) return err(id.error());
    // Before the answer, so the page has them when the session opens.
    for (const auto& text : c.app.remote_temp_files->take_notices(tab_id))
        c.app.events.emit(events::sftp_notice(tab_id), json_text(text));
    return json_text(*id);
}

Result<std::string> sftp_list_dir_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    // Conversion happens after the client is fetched, so a path the converter rejects still costs
    // a session lookup; the converter's error is returned as is.
    auto wire = remote_path_from_text(path);
    if (!wire) return err(wire.error());
    auto entries = list_remote_dir(**client, *wire);
    if (!entries) return err(entries.error());
    // out.size() > 1 means an entry is already present, so a comma goes before every entry but the
    // first. An empty directory gives [].
    std::string out = "[";
    for (const auto& e : *entries) {
        if (out.size() > 1) out += ',';
        out += entry_json(e);
    }
    return out + "]";
}

// With `stamp` true the text comes with the version read, {"text", "stamp"}, for a later
// checked write.
Result<std::string> sftp_read_file_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    // An absent `stamp` counts as false, giving the plain string answer.
    const bool stamped = c.args.opt_boolean("stamp").value_or(false);
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto wire = remote_path_from_text(path);
    if (!wire) return err(wire.error());
    RemoteStamp stamp;
    // The read is capped at MAX_READ_FILE_BYTES, and the same call fills `stamp`, which is used
    // only when stamped is true.
    auto text = read_remote_text(**client, *wire, MAX_READ_FILE_BYTES, &stamp);
    if (!text) return err(text.error());
    if (!stamped) return json_text(*text);
    return "{\"text\":" + json_text(*text) + ",\"stamp\":" + json_text(stamp.text()) + "}";
}

// With `stamp` true: written only while the file is still the version `expectedStamp` names
// (none: whatever it is now), answered with the version written and the file's entry,
// {"stamp", "entry"}.
Result<std::string> sftp_write_file_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto content = c.args.text("content");
    const bool stamped = c.args.opt_boolean("stamp").value_or(false);
    auto expected = c.args.opt_text("expectedStamp");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto wire = remote_path_from_text(path);
    if (!wire) return err(wire.error());
    // An unstamped write ignores expectedStamp entirely and answers null on success.
    if (!stamped) return null_or_error(write_remote_text(**client, *wire, content));
    RemoteStamp saved;
    // The checked write fills `saved` with the version it wrote. If the check or the write fails,
    // its error is returned and no entry is fetched.
    if (auto r = write_remote_text(**client, *wire, content, expected, &saved); !r)
        return err(r.error());
    // The entry is read in a second call after the write. If that read fails, "entry" is null
    // while the stamp is still answered.
    auto entry = remote_entry(**client, *wire);
    return "{\"stamp\":" + json_text(saved.text()) +
           ",\"entry\":" + (entry ? entry_json(*entry) : json_null()) + "}";
}

Result<std::string> sftp_mkdir_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto wire = remote_path_from_text(path);
    if (!wire) return err(wire.error());
    return null_or_error(make_remote_dir(**client, *wire));
}

Result<std::string> sftp_rename_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto old_path = c.args.text("oldPath");
    auto new_path = c.args.text("newPath");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    // Both paths must convert before the rename runs; a bad old path is reported ahead of a bad
    // new one.
    auto from = remote_path_from_text(old_path);
    if (!from) return err(from.error());
    auto to = remote_path_from_text(new_path);
    if (!to) return err(to.error());
    return null_or_error(rename_remote(**client, *from, *to));
}

Result<std::string> sftp_delete_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto wire = remote_path_from_text(path);
    if (!wire) return err(wire.error());
    return null_or_error(delete_remote(**client, *wire));
}

// Copy and move take the same arguments; `op` does the work on the paths as the server knows
// them.
template <class Op>
Result<std::string> copy_or_move(CommandContext& c, Op op) {
    // Arguments are read, the session fetched and both paths converted in one order for copy and
    // move, so both fail alike on the same bad input.
    auto tab_id = c.args.text("tabId");
    auto source = c.args.text("sourcePath");
    auto dest_dir = c.args.text("destDir");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto from = remote_path_from_text(source);
    if (!from) return err(from.error());
    auto into = remote_path_from_text(dest_dir);
    if (!into) return err(into.error());
    return op(**client, *from, *into);
}

// The links and special files a folder copy left out, as a download reports them.
Result<std::string> sftp_copy_cmd(CommandContext& c) {
    return copy_or_move(c,
                        [](SftpClient& client, const std::string& from,
                           const std::string& into) -> Result<std::string> {
                            // copy_remote fills `skipped` with server-form paths. Each is turned
                            // to text and quoted, so two skipped links a and b give
                            // {"skipped_paths":["a","b"]}, and none give an empty array.
                            std::vector<std::string> skipped;
                            if (auto r = copy_remote(client, from, into, &skipped); !r)
                                return err(r.error());
                            std::string out = "{\"skipped_paths\":[";
                            for (std::size_t i = 0; i < skipped.size(); ++i) {
                                if (i) out += ',';
                                out += json_text(remote_name_to_text(skipped[i]));
                            }
                            return out + "]}";
                        });
}
Result<std::string> sftp_move_cmd(CommandContext& c) {
    return copy_or_move(c,
                        [](SftpClient& client, const std::string& from, const std::string& into) {
                            // A move answers null on success and carries no skipped list.
                            return null_or_error(move_remote(client, from, into));
                        });
}

// --- Transfers ---------------------------------------------------------------------------
// Each runs on its command's own thread until the transfer ends; progress leaves as events.

Result<std::string> sftp_upload_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto local_path = c.args.text("localPath");
    auto remote_path = c.args.text("remotePath");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    // The local file is opened under the default local-path policy before client_of runs, so a bad
    // local path fails without touching the remote side.
    auto source = UploadSource::open(local_path, default_local_path_policy());
    if (!source) return err(source.error());
    auto session = client_of(c, tab_id);
    if (!session) return err(session.error());
    auto wire = remote_path_from_text(remote_path);
    if (!wire) return err(wire.error());
    // The job carries the tab id, the server-form path and the session id from client_of.
    UploadJob job{tab_id, *wire, session->second};
    // The answer is the transfer id that run_sftp_upload returns.
    auto id = run_sftp_upload(*c.app.transfers, *session->first, *source, job, c.app.events);
    if (!id) return err(id.error());
    return json_text(*id);
}

Result<std::string> sftp_download_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto remote_path = c.args.text("remotePath");
    auto local_path = c.args.text("localPath");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    // The local target is validated with the default policy, and `false` passed as shown, before
    // any remote work.
    auto target = validate_local_path(local_path, false, default_local_path_policy());
    if (!target) return err(target.error());
    auto session = client_of(c, tab_id);
    if (!session) return err(session.error());
    auto wire = remote_path_from_text(remote_path);
    if (!wire) return err(wire.error());
    // The registration supplies both the id answered at the end and the cancel object. That same
    // object goes to the job and to the SftpRemoteFs adapter, so both read one cancel.
    TransferRegistration reg(*c.app.transfers);
    DownloadJob job{tab_id, *wire, session->second, reg.id(), *target, reg.cancel()};
    SftpRemoteFs remote(*session->first, &reg.cancel());
    // An exception from the download body becomes an error answer prefixed "Download worker
    // failed: " instead of leaving the command.
    try {
        if (auto r = download_blocking_body(job, remote, c.app.events); !r) return err(r.error());
    } catch (const std::exception& e) {
        return err(std::string("Download worker failed: ") + e.what());
    }
    // The body blocks, so the id is answered only after the download has ended.
    return json_text(reg.id());
}

Result<std::string> sftp_cancel_transfer_cmd(CommandContext& c) {
    auto transfer_id = c.args.text("transferId");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    // The answer is null whether or not the id names a live transfer; cancel's outcome is not
    // checked.
    c.app.transfers->cancel(transfer_id);
    return json_null();
}

// A tab whose server stops answering holds at most this many of the remote lane's workers;
// its further calls wait for a turn without a thread, and other tabs' calls start at once.
constexpr OrderKey kTabFiles{"tabId", "files", 4};

// Upload and download have no order key and run on the transfer lane, so they don't count toward
// kTabFiles' four. sftp_cancel_transfer names neither a key nor a lane.
const CommandDef kSftpCommands[] = {
    {"sftp_open", &sftp_open_cmd, kTabFiles, Lane::Remote},
    {"sftp_list_dir", &sftp_list_dir_cmd, kTabFiles, Lane::Remote},
    {"sftp_read_file", &sftp_read_file_cmd, kTabFiles, Lane::Remote},
    {"sftp_write_file", &sftp_write_file_cmd, kTabFiles, Lane::Remote},
    {"sftp_mkdir", &sftp_mkdir_cmd, kTabFiles, Lane::Remote},
    {"sftp_rename", &sftp_rename_cmd, kTabFiles, Lane::Remote},
    {"sftp_delete", &sftp_delete_cmd, kTabFiles, Lane::Remote},
    {"sftp_copy", &sftp_copy_cmd, kTabFiles, Lane::Remote},
    {"sftp_move", &sftp_move_cmd, kTabFiles, Lane::Remote},
    // Transfers
    {"sftp_upload", &sftp_upload_cmd, {}, Lane::Transfer},
    {"sftp_download", &sftp_download_cmd, {}, Lane::Transfer},
    {"sftp_cancel_transfer", &sftp_cancel_transfer_cmd},
};

}  // namespace

std::span<const CommandDef> sftp_commands() { return kSftpCommands; }

}  // namespace kd
