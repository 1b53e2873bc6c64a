#include "files/remote_temp_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/private_files.hpp"
#include "files/remote_names.hpp"

namespace kd {

namespace fs = std::filesystem;

// Temporary file -> the target it may be the only copy of ("" for a plain temporary file).
using Names = std::map<std::string, std::string>;

// Names by tab and server for this run, and by server for earlier runs, written to the record
// on every change. Shared by the tracker and the books of the clients it prepared.
class TempFileLedger {
  public:
    explicit TempFileLedger(fs::path record) : record_(std::move(record)) { load(); }

    // Also turns an only copy back into a plain temporary file (`target` empty).
    void add(const std::string& tab, const std::string& server, const std::string& path,
             const std::string& target = {}) {
        std::lock_guard lk(mu_);
        auto [it, added] = live_[{tab, server}].try_emplace(path, target);
        if (!added && it->second == target) return;
        it->second = target;
        save();
    }
    void forget(const std::string& tab, const std::string& server, const std::string& path) {
        std::lock_guard lk(mu_);
        auto it = live_.find({tab, server});
        if (it == live_.end() || it->second.erase(path) == 0) return;
        if (it->second.empty()) live_.erase(it);
        save();
    }
    // Names taken that were not dealt with: back with the tab's names.
    void add_all(const std::string& tab, const std::string& server, const SftpStaleFiles& files) {
        std::lock_guard lk(mu_);
        auto& names = live_[{tab, server}];
        for (const auto& p : files.remove) names.try_emplace(p, std::string());
        for (const auto& [tmp, target] : files.only_copies) names[tmp] = target;
        release(server, files);
        save();
    }
    // Names taken whose work is done: off the record.
    void done(const std::string& server, const SftpStaleFiles& files) {
        std::lock_guard lk(mu_);
        release(server, files);
        save();
    }
    // What the tab's earlier sessions on the server left, and what earlier runs left there.
    // They stay on record, in hand, until done() or add_all() says what became of them: a
    // crash before then leaves them to the next run.
    SftpStaleFiles take(const std::string& tab, const std::string& server) {
        std::lock_guard lk(mu_);
        Names found;
        if (auto it = live_.find({tab, server}); it != live_.end()) {
            found = std::move(it->second);
            live_.erase(it);
        }
        if (auto it = earlier_.find(server); it != earlier_.end()) {
            for (auto& [path, target] : it->second)
                if (found[path].empty()) found[path] = target;
            earlier_.erase(it);
        }
        SftpStaleFiles out;
        auto& held = in_hand_[server];
        for (auto& [path, target] : found) {
            held[path] = target;
            if (target.empty())
                out.remove.push_back(path);
            else
                out.only_copies.emplace_back(path, target);
        }
        if (held.empty()) in_hand_.erase(server);
        return out;
    }

  private:
    // A record that cannot be read is left to be overwritten: it only ever costs leftovers.
    void load() {
        if (record_.empty()) return;
        auto text = read_file_text(record_);
        if (!text) return;
        std::map<std::string, Names> found;
        JsonTextReader r(*text);
        auto wire = [&](Result<std::string> t) -> Result<std::string> {
            if (!t) return t;
            return remote_path_from_text(*t);
        };
        auto read = [&]() -> Result<void> {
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
                    // A plain name, or [name, target] for a file that may be the only copy.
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
                            found[server][*path] = *to;
                        continue;
                    }
                    auto path = wire(read_text_value(r));
                    if (path && !path->empty()) found[server].try_emplace(*path);
                }
            }
            return r.finish();
        };
        if (read()) earlier_ = std::move(found);
    }

    void release(const std::string& server, const SftpStaleFiles& files) {
        auto it = in_hand_.find(server);
        if (it == in_hand_.end()) return;
        for (const auto& p : files.remove) it->second.erase(p);
        for (const auto& [tmp, target] : files.only_copies) it->second.erase(tmp);
        if (it->second.empty()) in_hand_.erase(it);
    }

    // Best effort, as the saves it serves must not fail by it; without a flush to disk, since
    // a crash of the program (not of the system) is what leaves files behind.
    void save() {
        if (record_.empty()) return;
        std::map<std::string, Names> all = earlier_;
        for (const auto& [server, paths] : in_hand_) {
            for (const auto& [path, target] : paths) {
                auto& t = all[server][path];
                if (t.empty()) t = target;
            }
        }
        for (const auto& [key, paths] : live_) {
            for (const auto& [path, target] : paths) {
                auto& t = all[key.second][path];
                if (t.empty()) t = target;
            }
        }
        std::erase_if(all, [](const auto& kv) { return kv.second.empty(); });
        if (all.empty()) {
            ::unlink(record_.c_str());
            return;
        }
        JsonTextWriter w(true);
        w.begin_object();
        for (const auto& [server, paths] : all) {
            w.key(server);
            w.begin_array();
            for (const auto& [p, target] : paths) {
                if (target.empty()) {
                    w.string(remote_name_to_text(p));
                    continue;
                }
                w.begin_array();
                w.string(remote_name_to_text(p));
                w.string(remote_name_to_text(target));
                w.end_array();
            }
            w.end_array();
        }
        w.end_object();
        (void)write_private_file_atomic(record_, w.text(), false);
    }

    fs::path record_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Names> live_;
    std::map<std::string, Names> earlier_;
    std::map<std::string, Names> in_hand_;  // by server: taken by a session, not yet dealt with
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

void RemoteTempFiles::dealt_with(const std::string&, const std::string& server,
                                 const SftpStaleFiles& files) {
    ledger_->done(server, files);
}

void note_temporary(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c)) b->ledger->add(b->tab, b->server, path);
}

void note_only_copy(SftpClient& c, const std::string& path, const std::string& target) {
    if (auto b = book_of(c)) b->ledger->add(b->tab, b->server, path, target);
}

void forget_temporary(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c)) b->ledger->forget(b->tab, b->server, path);
}

}  // namespace kd
