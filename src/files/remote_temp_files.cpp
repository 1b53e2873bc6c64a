#include "files/remote_temp_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/private_files.hpp"
#include "files/remote_names.hpp"

namespace kd {

namespace fs = std::filesystem;

// Names by tab and server for this run, and by server for earlier runs, written to the record
// on every change. Shared by the tracker and the books of the clients it prepared.
class TempFileLedger {
  public:
    explicit TempFileLedger(fs::path record) : record_(std::move(record)) { load(); }

    void add(const std::string& tab, const std::string& server, const std::string& path) {
        std::lock_guard lk(mu_);
        if (live_[{tab, server}].insert(path).second) save();
    }
    void forget(const std::string& tab, const std::string& server, const std::string& path) {
        std::lock_guard lk(mu_);
        auto it = live_.find({tab, server});
        if (it == live_.end() || it->second.erase(path) == 0) return;
        if (it->second.empty()) live_.erase(it);
        save();
    }
    void add_all(const std::string& tab, const std::string& server,
                 const std::vector<std::string>& paths) {
        std::lock_guard lk(mu_);
        live_[{tab, server}].insert(paths.begin(), paths.end());
        save();
    }
    // What the tab's earlier sessions on the server left, and what earlier runs left there.
    std::vector<std::string> take(const std::string& tab, const std::string& server) {
        std::lock_guard lk(mu_);
        std::set<std::string> out;
        if (auto it = live_.find({tab, server}); it != live_.end()) {
            out = std::move(it->second);
            live_.erase(it);
        }
        if (auto it = earlier_.find(server); it != earlier_.end()) {
            out.insert(it->second.begin(), it->second.end());
            earlier_.erase(it);
        }
        // Off the record at once: the removals follow within the open, and names that could
        // not be sent come back through add_all.
        if (!out.empty()) save();
        return {out.begin(), out.end()};
    }

  private:
    // A record that cannot be read is left to be overwritten: it only ever costs leftovers.
    void load() {
        if (record_.empty()) return;
        auto text = read_file_text(record_);
        if (!text) return;
        std::map<std::string, std::set<std::string>> found;
        JsonTextReader r(*text);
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
                    auto path = read_text_value(r);
                    if (!path) return err(path.error());
                    auto wire = remote_path_from_text(*path);
                    if (wire && !wire->empty()) found[server].insert(std::move(*wire));
                }
            }
            return r.finish();
        };
        if (read()) earlier_ = std::move(found);
    }

    // Best effort, as the saves it serves must not fail by it; without a flush to disk, since
    // a crash of the program (not of the system) is what leaves files behind.
    void save() {
        if (record_.empty()) return;
        std::map<std::string, std::set<std::string>> all = earlier_;
        for (const auto& [key, paths] : live_) all[key.second].insert(paths.begin(), paths.end());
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
            for (const auto& p : paths) w.string(remote_name_to_text(p));
            w.end_array();
        }
        w.end_object();
        (void)write_private_file_atomic(record_, w.text(), false);
    }

    fs::path record_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> live_;
    std::map<std::string, std::set<std::string>> earlier_;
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

std::vector<std::string> RemoteTempFiles::prepare(const std::shared_ptr<SftpClient>& client,
                                                  const std::string& tab_id,
                                                  const std::string& server) {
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
                                  const std::vector<std::string>& paths) {
    ledger_->add_all(tab_id, server, paths);
}

void note_temporary(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c)) b->ledger->add(b->tab, b->server, path);
}

void forget_temporary(SftpClient& c, const std::string& path) {
    if (auto b = book_of(c)) b->ledger->forget(b->tab, b->server, path);
}

}  // namespace kd
