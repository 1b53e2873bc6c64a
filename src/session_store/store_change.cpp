// The one way the store's files change: staged whole, committed by one rename, switched in,
// and finished or discarded at the next start when a crash cut it short.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/private_files.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalHead = "keldarion store change";
constexpr const char* kJournalName = "journal.json";
constexpr const char* kJournalTemp = "journal.tmp";

// The only files a journal may name: anything else in one is not ours to move.
constexpr std::string_view kStoreFiles[] = {"data.json", "credentials.json", "master.json",
                                            "session.key"};

struct FileStep {
    std::string name;                 // the target's name in the data folder
    std::optional<std::string> text;  // its new content; nullopt removes it
};

struct Journal {
    ChangeKind kind = ChangeKind::Data;
    std::vector<FileStep> steps;  // texts left out: they are in the staged files
};

constexpr std::pair<ChangeKind, std::string_view> kKindNames[] = {
    {ChangeKind::Data, "data"},
    {ChangeKind::PasswordChange, "password-change"},
    {ChangeKind::VaultUpgrade, "vault-upgrade"},
    {ChangeKind::Reset, "reset"},
};

std::string_view kind_name(ChangeKind k) {
    for (const auto& [kind, name] : kKindNames)
        if (kind == k) return name;
    return "data";
}

// "master.json" -> "master.new".
fs::path staged_path(const fs::path& target) {
    fs::path p = target;
    p.replace_extension("new");
    return p;
}

std::string journal_text(const Journal& j) {
    std::string out(kJournalHead);
    out += "\nkind ";
    out += kind_name(j.kind);
    for (const auto& s : j.steps) out += (s.text ? "\nreplace " : "\nremove ") + s.name;
    out += "\nend\n";
    return out;
}

// nullopt for anything but a whole journal naming store files only.
std::optional<Journal> parse_journal(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    if (lines.size() < 3 || lines.front() != kJournalHead || lines.back() != "end") return {};
    Journal j;
    bool kind_known = false;
    for (const auto& [kind, name] : kKindNames) {
        if (lines[1] == "kind " + std::string(name)) j.kind = kind, kind_known = true;
    }
    if (!kind_known) return {};
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        std::string_view line = lines[i];
        const bool replace = line.starts_with("replace ");
        if (!replace && !line.starts_with("remove ")) return {};
        std::string_view name = line.substr(replace ? 8 : 7);
        bool ours = false;
        for (auto f : kStoreFiles) ours = ours || f == name;
        if (!ours) return {};
        FileStep step{std::string(name), std::nullopt};
        if (replace) step.text.emplace();
        j.steps.push_back(std::move(step));
    }
    return j;
}

void unlink_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Renames each staged file over its target and removes the files the change removes. A staged
// file already gone was switched in before: this runs again after a crash.
Result<void> switch_in(const fs::path& dir, const Journal& j) {
    for (const auto& s : j.steps) {
        const fs::path target = dir / s.name;
        if (s.text) {
            const fs::path staged = staged_path(target);
            if (!entry_exists(staged)) continue;
            if (::rename(staged.c_str(), target.c_str()) != 0)
                return err(s.name + ": " + os_error_text(errno));
        } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            return err(s.name + ": " + os_error_text(errno));
        }
    }
    return {};
}

Result<void> flush_folder(const fs::path& dir) {
    if (auto r = sync_dir(dir); !r) return err("flushing the data folder: " + r.error());
    return {};
}

// Everything after the commit. The journal is on disk before any target changes, and the
// switched files are before the journal goes: a power loss never finds some files switched
// and no journal naming the rest.
Result<void> finish_journal(const fs::path& dir, const Journal& j) {
    if (auto r = flush_folder(dir); !r) return r;
    if (auto r = switch_in(dir, j); !r) return r;
    if (auto r = flush_folder(dir); !r) return r;
    unlink_quietly(dir / kJournalName);
    // A journal that outlives a power loss is finished again, which changes nothing.
    (void)sync_dir(dir);
    return {};
}

// What a change was, as the user hears of it.
std::string_view change_named(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::PasswordChange:
            return "A change of the master password";
        case ChangeKind::VaultUpgrade:
            return "An upgrade of the vault's encryption";
        case ChangeKind::Reset:
            return "A reset of the master password";
        case ChangeKind::Data:
            break;
    }
    return "A change of the saved data";
}

// What the user hears of a change that a crash cut short; "" for nothing worth saying.
std::string repair_notice(ChangeKind kind, bool finished) {
    std::string head(change_named(kind));
    if (!finished) {
        if (kind == ChangeKind::PasswordChange || kind == ChangeKind::Reset)
            return head +
                   " was interrupted before it was saved and has been undone: the vault still "
                   "opens with the previous password.";
        return "";
    }
    head += " was interrupted and has now been finished";
    switch (kind) {
        case ChangeKind::PasswordChange:
            return head + ": the vault opens with the new password.";
        case ChangeKind::VaultUpgrade:
            return head + ": the master password is the same as before.";
        case ChangeKind::Reset:
            return head + ": the stored passwords were removed; set up a new master password.";
        case ChangeKind::Data:
            break;
    }
    return head + ".";
}

// "a change of the master password", inside a sentence.
std::string change_named_within(ChangeKind kind) {
    std::string out(change_named(kind));
    out[0] = 'a';
    return out;
}

// Which password opens the vault while a change of it waits to be finished: the master file
// in place says, whichever of the change's files were switched in already.
std::string while_unfinished(const fs::path& dir, ChangeKind kind) {
    switch (kind) {
        case ChangeKind::PasswordChange:
            return entry_exists(staged_path(dir / "master.json"))
                       ? " Until then the vault still opens with the previous password."
                       : " The vault opens with the new password.";
        case ChangeKind::Reset:
            return entry_exists(dir / "master.json")
                       ? " Until then the vault still opens with the previous password."
                       : "";
        case ChangeKind::VaultUpgrade:
            return " The master password is the same as before.";
        case ChangeKind::Data:
            break;
    }
    return "";
}

// The steps of a change in the folder `dir`. Before the commit any failure removes what was
// staged and is the error; `committed` then stays false. After the commit a failure to switch
// in leaves the journal for the next start and sets `unfinished`.
struct Applied {
    bool committed = false;
    bool unfinished = false;
    std::string error;
};

Result<void> stage(const fs::path& target, const std::string& text) {
    return write_private_file(staged_path(target), text, true);
}

Applied apply_single(const fs::path& dir, const FileStep& step) {
    Applied out;
    const fs::path target = dir / step.name;
    if (!step.text) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            out.error = os_error_text(errno);
            return out;
        }
    } else if (auto r = replace_private_file(target, staged_path(target), *step.text); !r) {
        out.error = std::move(r.error().text);
        return out;
    }
    // Its own rename (or unlink) was the commit; a folder that will not flush now cannot
    // undo it, and the next change flushes the folder before its own commit.
    out.committed = true;
    (void)sync_dir(dir);
    return out;
}

Applied apply_journaled(const fs::path& dir, const Journal& j) {
    Applied out;
    const fs::path journal = dir / kJournalName, journal_temp = dir / kJournalTemp;
    // The journal's text goes first (unflushed), so a start after a crash before the commit
    // still knows what was undone.
    auto undo = [&](std::string why) {
        for (const auto& s : j.steps)
            if (s.text) unlink_quietly(staged_path(dir / s.name));
        unlink_quietly(journal_temp);
        out.error = std::move(why);
        return out;
    };
    auto fd = open_private_file(journal_temp);
    if (!fd) return undo(fd.error());
    if (int e = write_whole(fd->get(), journal_text(j)); e != 0) return undo(os_error_text(e));
    for (const auto& s : j.steps) {
        if (!s.text) continue;
        if (auto r = stage(dir / s.name, *s.text); !r) return undo(r.error());
    }
    if (::fsync(fd->get()) != 0) return undo(os_error_text(errno));
    if (int e = fd->close(); e != 0) return undo(os_error_text(e));
    // The staged names reach the disk before the journal that names them.
    if (auto r = sync_dir(dir); !r) return undo(r.error());
    if (::rename(journal_temp.c_str(), journal.c_str()) != 0) return undo(os_error_text(errno));
    out.committed = true;
    if (auto r = finish_journal(dir, j); !r) {
        out.unfinished = true;
        out.error = r.error();
    }
    return out;
}

}  // namespace

Result<void> SessionStore::commit(StoreChange c) {
    if (writes_refused_) return err(*writes_refused_);
    // Written over files memory does not hold, they would lose what they hold.
    if (unread_) return err("Not saved: " + unread_->error);
    // Every operation tries to finish it before it reads the store (with_store): a change built
    // on the memory of before it must not be written over it.
    if (unfinished_ && !unfinished_->kind) return err("Not saved: " + unfinished_->cause);
    if (unfinished_)
        return err("Not saved: an earlier change could not be finished: " +
                   change_named_within(*unfinished_->kind) + " (" + unfinished_->cause + ")");
    // A pending upgrade rides along with the next change of the data or credentials, its
    // master file made now from the one on disk, so that a hint set meanwhile stays.
    std::optional<VaultKey> upgraded_key;
    if (pending_upgrade_ && vault_key_ && !c.master && !c.remove_master &&
        (c.data || c.credentials)) {
        if (auto current = read_master_file()) {
            auto rekeyed =
                carry_forward_credentials(c.credentials ? *c.credentials : credential_map_,
                                          *vault_key_, pending_upgrade_->key);
            if (!rekeyed) return err("Not saved: " + rekeyed.error());
            c.credentials = std::move(*rekeyed);
            c.master = MasterFile{pending_upgrade_->salt, pending_upgrade_->verification_token, 2,
                                  current->hint};
            upgraded_key = pending_upgrade_->key;
        }
    }

    Journal j;
    j.kind = c.kind;
    if (c.data) j.steps.push_back({data_path_.filename().string(), to_json_pretty(*c.data)});
    if (c.credentials)
        j.steps.push_back(
            {credentials_path_.filename().string(), credentials_to_json_pretty(*c.credentials)});
    if (c.master)
        j.steps.push_back({master_path_.filename().string(), to_json_pretty(*c.master)});
    else if (c.remove_master && entry_exists(master_path_))
        j.steps.push_back({master_path_.filename().string(), std::nullopt});
    if (c.session_key)
        j.steps.push_back({session_key_path_.filename().string(), *c.session_key});
    else if (c.remove_session_key && entry_exists(session_key_path_))
        j.steps.push_back({session_key_path_.filename().string(), std::nullopt});

    // A damaged file that could not be set aside is not written over; nor is a change record
    // that could not be (every change of more than one file writes one).
    for (const auto& s : j.steps) {
        if (auto why = kept_in_place(data_dir_ / s.name)) return err("Not saved: " + *why);
    }
    if (j.steps.size() > 1) {
        if (auto why = kept_in_place(data_dir_ / kJournalName)) return err("Not saved: " + *why);
    }

    if (!j.steps.empty()) {
        Applied a = j.steps.size() == 1 ? apply_single(data_dir_, j.steps.front())
                                        : apply_journaled(data_dir_, j);
        if (!a.committed) return err("Not saved: " + a.error);
        if (a.unfinished) {
            std::fprintf(stderr, "A saved change is finished at the next start: %s\n",
                         a.error.c_str());
            unfinished_ = UnfinishedChange{c.kind, a.error};
            // Saved, yet every later change is refused until it is finished: the user hears
            // why now, and hears the end of it.
            lock_notices_.push_back(std::string(change_named(c.kind)) +
                                    " was saved but could not be finished (" + a.error +
                                    "); nothing more can be saved until it is, which is tried "
                                    "again with every operation and at the next start." +
                                    while_unfinished(data_dir_, c.kind) + " Keep the files in " +
                                    data_dir_.string() + ".");
            unfinished_told_ = true;
        }
    }
    if (c.data) app_data_ = std::move(*c.data);
    if (c.credentials) credential_map_ = std::move(*c.credentials);
    if (upgraded_key) {
        set_vault_key(*upgraded_key);
        upgraded_key->wipe();
    }
    return {};
}

namespace {

bool names(const Journal& j, const fs::path& file) {
    for (const auto& s : j.steps)
        if (s.name == file.filename().string()) return true;
    return false;
}

}  // namespace

// Memory takes what a repair after the start switched in: the data and credentials, and when
// the master file changed, the vault's key only while it opens the one now in place (else the
// vault locks, as the idle lock does; an upgrade that waited was made for the one before).
void SessionStore::reload_switched_in(bool data, bool credentials, bool master) {
    // A read error leaves them unread: the operation that repaired answers it, and the next
    // one reads them again.
    (void)load_files(data, credentials);
    if (!master) return;
    if (pending_upgrade_) {
        pending_upgrade_->key.wipe();
        pending_upgrade_.reset();
    }
    if (!vault_key_) return;
    auto m = read_master_file();
    if (!m || !key_opens(*m, *vault_key_)) {
        clear_vault_key();
        last_activity_.reset();
    }
}

void SessionStore::repair_unfinished_change(bool at_open) {
    const fs::path journal = data_dir_ / kJournalName, journal_temp = data_dir_ / kJournalTemp;
    std::optional<Journal> committed;
    // Left for a later try, the files as they are: a change committed and maybe half switched in.
    auto not_finished = [&](ChangeKind kind, const std::string& why) {
        unfinished_ = UnfinishedChange{kind, why};
        if (!at_open) return;
        std::fprintf(stderr, "Could not finish an interrupted change: %s\n", why.c_str());
        lock_notices_.push_back(std::string(change_named(kind)) +
                                " was interrupted and could not be finished (" + why + ")." +
                                while_unfinished(data_dir_, kind) + " Keep the files in " +
                                data_dir_.string() + ".");
        unfinished_told_ = true;
    };
    // Only a journal that is not there at all reads as none.
    auto text = read_store_file(journal);
    if (!text) {
        // A read error says nothing of the change the record may hold, and the record may still
        // be whole: it is never set aside, and nothing is saved until it reads.
        const bool kind_known = unfinished_ && unfinished_->kind;
        unfinished_ = UnfinishedChange{kind_known ? unfinished_->kind : std::nullopt, text.error()};
        if (!at_open || kind_known) return;
        std::fprintf(stderr, "%s\n", text.error().c_str());
        lock_notices_.push_back("The change record " + journal.string() + " could not be read (" +
                                text.error() +
                                "). Nothing more is saved until it can be, which is tried again "
                                "with every operation and at the next start. Keep the files in " +
                                data_dir_.string() + ".");
        unfinished_told_ = true;
        return;
    }
    if (*text) {
        committed = parse_journal(**text);
        if (!committed) {
            // Not one of ours whole: it commits nothing, and is kept for whoever looks, under a
            // name of its own (never over one kept before).
            if (auto aside = move_aside(journal)) {
                lock_notices_.push_back("An unreadable change record was found and kept as " +
                                        aside->string() + "; the saved data is as before it.");
            } else {
                const std::string reason = "the unreadable change record " + journal.string() +
                                           " could not be moved aside (" + aside.error() +
                                           ") and is kept where it is";
                keep_in_place(journal, reason);
                lock_notices_.push_back(
                    "An unreadable change record was found; it could not be "
                    "moved aside (" +
                    aside.error() + ") and is kept at " + journal.string() +
                    ". The saved data is as before it.");
            }
        }
    }
    if (committed) {
        if (auto r = finish_journal(data_dir_, *committed); !r)
            return not_finished(committed->kind, r.error());
        unfinished_.reset();
        // At open the files are read next; later, memory still holds what was there before.
        if (!at_open)
            reload_switched_in(names(*committed, data_path_), names(*committed, credentials_path_),
                               names(*committed, master_path_));
        // Later, only the end of a change the user was told of at open is worth saying.
        if (at_open || unfinished_told_) {
            if (auto notice = repair_notice(committed->kind, true); !notice.empty())
                lock_notices_.push_back(std::move(notice));
        }
        unfinished_told_ = false;
    } else if (unfinished_) {
        // No journal is left to finish (removed, or set aside above): the files are what they
        // hold now, and memory takes them all.
        const std::optional<ChangeKind> kind = unfinished_->kind;
        unfinished_.reset();
        reload_switched_in(true, true, true);
        if (kind)
            lock_notices_.push_back(std::string(change_named(*kind)) +
                                    " could not be finished, and its record " + journal.string() +
                                    " is gone: what the files hold now is kept, and changes are "
                                    "saved again.");
        else if (unfinished_told_)
            lock_notices_.push_back("The change record " + journal.string() +
                                    " reads again and holds no change to finish: changes are "
                                    "saved again.");
        unfinished_told_ = false;
    } else if (at_open && entry_exists(journal_temp)) {
        // Staged but never committed: the old files are whole; what was it?
        auto text = read_file_text(journal_temp);
        auto undone = text ? parse_journal(*text) : std::nullopt;
        if (undone) {
            if (auto notice = repair_notice(undone->kind, false); !notice.empty())
                lock_notices_.push_back(std::move(notice));
        }
    }
    if (!at_open) return;
    // Strays of a crash: staged files and temporary files nobody will finish. Nothing else
    // writes the folder yet.
    std::error_code ec;
    for (fs::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const auto ext = p.extension();
        if (ext == ".tmp" || ext == ".new") unlink_quietly(p);
    }
    (void)sync_dir(data_dir_);
}

}  // namespace kd
