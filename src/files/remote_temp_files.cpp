#include "files/remote_temp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/private_files.hpp"
#include "files/remote_names.hpp"

namespace kd {

namespace fs = std::filesystem;

// What a name on the record stands for.
struct Entry {
    enum class Kind { Temporary, InPlace, OnlyCopy };
    Kind kind = Kind::Temporary;
    std::string target;  // of an only copy
    bool operator==(const Entry&) const = default;
};

// Of two entries for one name, the one that must not be lost: an only copy before a file
// written in place before a plain temporary file.
void keep_stronger(std::map<std::string, Entry>& names, const std::string& path, const Entry& e) {
    auto [it, added] = names.try_emplace(path, e);
    if (!added && e.kind > it->second.kind) it->second = e;
}

// Temporary file (or file written in place) -> what it is.
using Names = std::map<std::string, Entry>;

// Names by tab and server for this run, and by server for earlier runs, written to the record
// on every change. Shared by the tracker and the books of the clients it prepared.
class TempFileLedger {
  public:
    explicit TempFileLedger(fs::path record) : record_(std::move(record)) {
        std::lock_guard lk(mu_);
        load();
    }

    // Also turns an only copy back into a plain temporary file. The error says why the record
    // could not be written; the name is then not kept in memory either, as it is on no record.
    Result<void> add(const std::string& tab, const std::string& server, const std::string& path,
                     const Entry& entry) {
        std::lock_guard lk(mu_);
        auto& names = live_[{tab, server}];
        auto [it, added] = names.try_emplace(path, entry);
        if (!added && it->second == entry) return {};
        const std::optional<Entry> before = added ? std::nullopt : std::optional(it->second);
        it->second = entry;
        auto saved = save();
        if (!saved) {
            if (before) {
                it->second = *before;
            } else {
                names.erase(it);
                if (names.empty()) live_.erase({tab, server});
            }
        }
        return saved;
    }
    void forget(const std::string& tab, const std::string& server, const std::string& path) {
        std::lock_guard lk(mu_);
        auto it = live_.find({tab, server});
        if (it == live_.end() || it->second.erase(path) == 0) return;
        if (it->second.empty()) live_.erase(it);
        (void)save();  // a name left on record costs one more removal, or one more notice
    }
    // Names taken that were not dealt with: back with the tab's names.
    void add_all(const std::string& tab, const std::string& server, const SftpStaleFiles& files) {
        std::lock_guard lk(mu_);
        auto& names = live_[{tab, server}];
        for (const auto& p : files.remove) keep_stronger(names, p, {});
        for (const auto& p : files.partly_written)
            keep_stronger(names, p, {Entry::Kind::InPlace, {}});
        for (const auto& [tmp, target] : files.only_copies)
            keep_stronger(names, tmp, {Entry::Kind::OnlyCopy, target});
        release(server, files);
        (void)save();
    }
    // Names taken whose work is done: off the record, and what the user should hear of kept
    // for the tab.
    void done(const std::string& tab, const std::string& server, const SftpStaleFiles& files) {
        std::lock_guard lk(mu_);
        auto& told = notices_[tab];
        auto name = [](const std::string& p) { return remote_name_to_text(p); };
        for (const auto& p : files.partly_written)
            told.push_back("A save of " + name(p) + " on " + server +
                           " was cut off part-way: the file may be partly written, new content "
                           "at its start and old content after it");
        for (const auto& [tmp, target] : files.kept)
            told.push_back("The new content of " + name(target) + " on " + server + " is kept in " +
                           name(tmp) + ": it was not put in place");
        for (const auto& [tmp, target] : files.only_copies)
            told.push_back(name(target) + " on " + server + " was put in place from " + name(tmp) +
                           ", where its new content was kept");
        if (told.empty()) notices_.erase(tab);
        release(server, files);
        (void)save();
    }
    // What the tab's earlier sessions on the server left, and what earlier runs left there.
    // They stay on record, in hand, until done() or add_all() says what became of them: a
    // crash before then leaves them to the next run.
    SftpStaleFiles take(const std::string& tab, const std::string& server) {
        std::lock_guard lk(mu_);
        if (!loaded_) load();
        Names found;
        if (auto it = live_.find({tab, server}); it != live_.end()) {
            found = std::move(it->second);
            live_.erase(it);
        }
        if (auto it = earlier_.find(server); it != earlier_.end()) {
            for (const auto& [path, entry] : it->second) keep_stronger(found, path, entry);
            earlier_.erase(it);
        }
        SftpStaleFiles out;
        auto& held = in_hand_[server];
        for (auto& [path, entry] : found) {
            keep_stronger(held, path, entry);
            switch (entry.kind) {
                case Entry::Kind::Temporary:
                    out.remove.push_back(path);
                    break;
                case Entry::Kind::InPlace:
                    out.partly_written.push_back(path);
                    break;
                case Entry::Kind::OnlyCopy:
                    out.only_copies.emplace_back(path, entry.target);
                    break;
            }
        }
        if (held.empty()) in_hand_.erase(server);
        return out;
    }

    std::vector<std::string> take_notices(const std::string& tab) {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        if (!record_notice_.empty()) out.push_back(std::exchange(record_notice_, {}));
        if (auto it = notices_.find(tab); it != notices_.end()) {
            for (auto& n : it->second) out.push_back(std::move(n));
            notices_.erase(it);
        }
        return out;
    }

  private:
    // What earlier runs left. A record that cannot be read (a passing error: too many open
    // files, a failing disk) stays as it is and is not written over until it has been read;
    // one that was read whole and is no record is moved aside, and said, as it may name only
    // copies of the user's files.
    void load() {
        if (record_.empty()) {
            loaded_ = true;
            return;
        }
        struct stat st {};
        if (::lstat(record_.c_str(), &st) != 0 && errno == ENOENT) {
            loaded_ = true;
            return;
        }
        auto text = read_file_text(record_);
        if (!text) {
            unreadable_ = "Could not read " + record_.string() + ": " + text.error();
            if (!told_unreadable_)
                std::fprintf(stderr, "Could not read %s: %s\n", record_.c_str(),
                             text.error().c_str());
            told_unreadable_ = true;
            return;
        }
        std::map<std::string, Names> found;
        if (auto r = parse(*text, found); !r) {
            auto aside = move_aside(record_);
            if (!aside) {
                unreadable_ = "Could not read " + record_.string() + " (" + r.error() +
                              ") nor move it aside: " + aside.error();
                std::fprintf(stderr, "%s\n", unreadable_.c_str());
                return;
            }
            record_notice_ = "The record of temporary files on servers could not be read (" +
                             r.error() + ") and was kept as " + aside->string() +
                             ": files it names on servers were not removed";
            std::fprintf(stderr, "%s\n", record_notice_.c_str());
            loaded_ = true;
            return;
        }
        for (auto& [server, names] : found)
            for (auto& [path, entry] : names) keep_stronger(earlier_[server], path, entry);
        loaded_ = true;
    }

    static Result<void> parse(const std::string& text, std::map<std::string, Names>& found) {
        JsonTextReader r(text);
        auto wire = [&](Result<std::string> t) -> Result<std::string> {
            if (!t) return t;
            return remote_path_from_text(*t);
        };
        if (auto b = r.begin_object(); !b) return b;
        std::string server;
        for (;;) {
            auto more = r.next_key(server);
            if (!more) return err(more.error());
            if (!*more) break;
            if (auto b = r.begin_array(); !b) return b;
            for (;;) {
                auto next = r.next_element();
                if (!next) return err(next.error());
                if (!*next) break;
                // A plain name, [name, target] for a file that may be the only copy, or
                // {"in_place": name} for a file being written in place.
                auto kind = r.peek_value();
                if (!kind) return err(kind.error());
                if (*kind == JsonTextReader::ValueKind::Array) {
                    if (auto b = r.begin_array(); !b) return b;
                    auto one = r.next_element();
                    if (!one) return err(one.error());
                    auto path = wire(read_text_value(r));
                    auto two = r.next_element();
                    if (!two) return err(two.error());
                    auto to = wire(read_text_value(r));
                    auto end = r.next_element();
                    if (!end) return err(end.error());
                    if (!*one || !*two || *end) return err("bad entry");
                    if (path && to && !path->empty() && !to->empty())
                        keep_stronger(found[server], *path, {Entry::Kind::OnlyCopy, *to});
                    continue;
                }
                if (*kind == JsonTextReader::ValueKind::Object) {
                    if (auto b = r.begin_object(); !b) return b;
                    std::string key;
                    auto one = r.next_key(key);
                    if (!one) return err(one.error());
                    if (!*one || key != "in_place") return err("bad entry");
                    auto path = wire(read_text_value(r));
                    auto end = r.next_key(key);
                    if (!end) return err(end.error());
                    if (*end) return err("bad entry");
                    if (path && !path->empty())
                        keep_stronger(found[server], *path, {Entry::Kind::InPlace, {}});
                    continue;
                }
                auto path = wire(read_text_value(r));
                if (path && !path->empty()) keep_stronger(found[server], *path, {});
            }
        }
        return r.finish();
    }

    void release(const std::string& server, const SftpStaleFiles& files) {
        auto it = in_hand_.find(server);
        if (it == in_hand_.end()) return;
        for (const auto& p : files.remove) it->second.erase(p);
        for (const auto& p : files.partly_written) it->second.erase(p);
        for (const auto& [tmp, target] : files.only_copies) it->second.erase(tmp);
        for (const auto& [tmp, target] : files.kept) it->second.erase(tmp);
        if (it->second.empty()) in_hand_.erase(it);
    }

    // Written whole, flushed and renamed, as the store's files are: it may name the only copy
    // of a file, or a file left partly written. The error tells those who must not go ahead
    // unrecorded; the rest go on without it.
    Result<void> save() {
        if (record_.empty()) return {};
        if (!loaded_) load();
        if (!loaded_) return err(unreadable_);
        std::map<std::string, Names> all = earlier_;
        for (const auto& [server, names] : in_hand_)
            for (const auto& [path, entry] : names) keep_stronger(all[server], path, entry);
        for (const auto& [key, names] : live_)
            for (const auto& [path, entry] : names) keep_stronger(all[key.second], path, entry);
        std::erase_if(all, [](const auto& kv) { return kv.second.empty(); });
        if (all.empty()) {
            if (::unlink(record_.c_str()) != 0 && errno != ENOENT)
                return err("Could not remove " + record_.string() + ": " + os_error_text(errno));
            return {};
        }
        JsonTextWriter w(true);
        w.begin_object();
        for (const auto& [server, names] : all) {
            w.key(server);
            w.begin_array();
            for (const auto& [p, entry] : names) {
                switch (entry.kind) {
                    case Entry::Kind::Temporary:
                        w.string(remote_name_to_text(p));
                        break;
                    case Entry::Kind::InPlace:
                        w.begin_object();
                        w.key("in_place");
                        w.string(remote_name_to_text(p));
                        w.end_object();
                        break;
                    case Entry::Kind::OnlyCopy:
                        w.begin_array();
                        w.string(remote_name_to_text(p));
                        w.string(remote_name_to_text(entry.target));
                        w.end_array();
                        break;
                }
            }
            w.end_array();
        }
        w.end_object();
        if (auto r = write_private_file_atomic(record_, w.text(), true); !r) {
            std::fprintf(stderr, "Could not write %s: %s\n", record_.c_str(), r.error().c_str());
            return err("Could not write " + record_.string() + ": " + r.error());
        }
        return {};
    }

    fs::path record_;
    std::mutex mu_;
    bool loaded_ = false;           // earlier runs' names are in earlier_ (or there were none)
    bool told_unreadable_ = false;  // said on stderr once
    std::string unreadable_;        // why earlier runs' names are not in earlier_
    std::map<std::pair<std::string, std::string>, Names> live_;
    std::map<std::string, Names> earlier_;
    std::map<std::string, Names> in_hand_;  // by server: taken by a session, not yet dealt with
    std::map<std::string, std::vector<std::string>> notices_;  // by tab
    std::string record_notice_;                                // for the first to ask
};

namespace {

struct Book {
    std::shared_ptr<TempFileLedger> ledger;
    std::string tab, server;
};

// The book of each prepared client, found by the client a save holds. An entry whose client
// is gone is dropped at the next prepare; an address used again by a new client is told apart
// by its expired owner.
struct Books {
    std::mutex mu;
    std::map<const SftpClient*, std::pair<std::weak_ptr<SftpClient>, Book>> by_client;
};

Books& books() {
    static Books b;
    return b;
}

std::optional<Book> book_of(SftpClient& c) {
    auto& b = books();
    std::lock_guard lk(b.mu);
    auto it = b.by_client.find(&c);
    if (it == b.by_client.end() || it->second.first.expired()) return std::nullopt;
    return it->second.second;
}

}  // namespace

RemoteTempFiles::RemoteTempFiles(fs::path record)
    : ledger_(std::make_shared<TempFileLedger>(std::move(record))) {}

RemoteTempFiles::~RemoteTempFiles() = default;

SftpStaleFiles RemoteTempFiles::prepare(const std::shared_ptr<SftpClient>& client,
                                        const std::string& tab_id, const std::string& server) {
    {
        auto& b = books();
        std::lock_guard lk(b.mu);
        std::erase_if(b.by_client, [](const auto& kv) { return kv.second.first.expired(); });
        b.by_client.insert_or_assign(client.get(), std::make_pair(std::weak_ptr<SftpClient>(client),
                                                                  Book{ledger_, tab_id, server}));
    }
    return ledger_->take(tab_id, server);
}

void RemoteTempFiles::not_removed(const std::string& tab_id, const std::string& server,
                                  const SftpStaleFiles& files) {
    ledger_->add_all(tab_id, server, files);
}

void RemoteTempFiles::dealt_with(const std::string& tab_id, const std::string& server,
                                 const SftpStaleFiles& files) {
    ledger_->done(tab_id, server, files);
}

std::vector<std::string> RemoteTempFiles::take_notices(const std::string& tab_id) {
    return ledger_->take_notices(tab_id);
}

void note_temporary(SftpClient& c, const std::string& path) {
    // Unrecorded, a plain temporary file costs only a leftover.
    if (auto b = book_of(c)) (void)b->ledger->add(b->tab, b->server, path, {});
}

Result<void> note_only_copy(SftpClient& c, const std::string& path, const std::string& target) {
    if (auto b = book_of(c))
        return b->ledger->add(b->tab, b->server, path, {Entry::Kind::OnlyCopy, target});
    return {};
}

Result<void> note_written_in_place(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c))
        return b->ledger->add(b->tab, b->server, path, {Entry::Kind::InPlace, {}});
    return {};
}

void forget_written_in_place(SftpClient& c, const std::string& path) { forget_temporary(c, path); }

void forget_temporary(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c)) b->ledger->forget(b->tab, b->server, path);
}

}  // namespace kd
