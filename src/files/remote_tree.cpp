#include "files/remote_tree.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "files/replacing_save.hpp"
#include "files/sftp_ops.hpp"
#include "sftp/sftp_stream.hpp"

namespace kd {

namespace {

// REMOVE requests a tree removal keeps in flight in one folder.
constexpr std::size_t kRemovesInFlight = 64;

std::string child_of(std::string_view parent, std::string_view name) {
    std::string p(parent);
    p += '/';
    p += name;
    return p;
}

std::string cause(const std::string& step, const SftpError& e) { return step + e.text; }

// The file's last name: after the last "/", or all of it.
std::string_view last_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder holding `path` as the server would read it.
std::string parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// A name spelled differently (doubled or "." parts, a linked folder) can still be the same file,
// and a copy onto itself empties it: compare the server's canonical paths. A link being moved is
// placed by its own folder, since RENAME moves the link and not what it points to.
Result<void> refuse_same_or_inside(SftpClient& c, const std::string& source,
                                   const std::string& dest_dir, bool link_itself,
                                   const std::string& dest) {
    std::string name(last_name(source));
    SftpResult<std::string> src;
    bool link = false;
    if (link_itself) {
        auto ls = c.lstat(source);
        link = ls && ls->is_link();
    }
    if (link) {
        src = c.realpath(parent_of(source));
        if (src) *src = join_remote_path(*src, name);
    } else {
        src = c.realpath(source);
    }
    if (!src) return err("Failed to open " + source + ": " + src.error().text);
    auto dir = c.realpath(dest_dir.empty() ? "/" : dest_dir);
    if (!dir) return err("Failed to create " + dest + ": " + dir.error().text);
    std::string to = name.empty() ? *dir : join_remote_path(*dir, name);

    if (*src == to) return err("Source and destination are the same; nothing to do.");
    std::string below = src->back() == '/' ? *src : *src + "/";
    if (to.compare(0, below.size(), below) == 0) return err("Cannot copy a folder into itself.");
    return {};
}

std::string skipped_text(const std::vector<std::string>& skipped) {
    constexpr std::size_t kShown = 5;
    std::string s = "links and special files are not copied: ";
    for (std::size_t i = 0; i < skipped.size() && i < kShown; ++i) {
        if (i) s += ", ";
        s += skipped[i];
    }
    if (skipped.size() > kShown) s += " and " + std::to_string(skipped.size() - kShown) + " more";
    return s;
}

Result<void> destination_is_link(const std::string& dest) {
    return err("Destination " + dest + " is a symbolic link");
}

// Whether a file of a tree copy may be written at `dest`: every folder on its way down from the
// copy's destination `root`, and its own name, is looked at (links not followed, all at once).
// A folder swapped for a link after the walk made it would lead the write elsewhere.
Result<void> refuse_link_on_the_way(SftpClient& c, const std::string& root,
                                    const std::string& dest) {
    std::vector<std::string> paths;
    if (dest.size() > root.size() && dest.compare(0, root.size(), root) == 0) {
        for (std::size_t at = dest.find('/', root.size()); at != std::string::npos;
             at = dest.find('/', at + 1))
            paths.push_back(dest.substr(0, at));
    }
    paths.push_back(dest);
    std::vector<SftpClient::Call> calls;
    for (const auto& p : paths) {
        auto call = c.submit(sftp_path_request(SftpType::Lstat, p));
        if (!call) break;  // the session is gone: the write fails by itself
        calls.push_back(std::move(*call));
    }
    std::optional<std::string> link;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // A name that is not there (yet) is no link; a failure of the session shows at the write.
        auto attrs = c.await_attrs(calls[i]);
        if (!link && attrs && attrs->is_link()) link = paths[i];
    }
    if (link) return destination_is_link(*link);
    return {};
}

// What stands at the destination of a copy, by name, without following links: from the
// folder's listing, or when it cannot be listed, by asking for each name.
struct DestFolder {
    std::string path;
    bool listed = false;
    std::unordered_map<std::string, std::optional<std::uint32_t>> permissions;

    DestFolder(SftpClient& c, std::string folder) : path(std::move(folder)) {
        auto names = c.read_dir(path);
        if (!names) return;
        listed = true;
        for (auto& n : *names) permissions.emplace(std::move(n.name), n.attrs.permissions);
    }

    // The type of `name` there; none when absent.
    std::optional<RemoteEntryClass> entry(SftpClient& c, const std::string& name) const {
        std::string at = child_of(path, name);
        if (listed) {
            auto it = permissions.find(name);
            if (it == permissions.end()) return std::nullopt;
            return classify_remote_entry(c, at, it->second);
        }
        auto st = c.lstat(at);
        if (!st) return std::nullopt;
        return RemoteEntryClass{st->is_link(), st->is_dir(), false};
    }
};

// Walks the folder `path` as the operations do (listing order, depth first), changing
// nothing, so that a tree they would refuse half-way is refused before anything is done: a
// folder over MAX_TREE_DEPTH levels down, and for a copy into the existing folder `dest`, a
// link standing where the copy would write. Links and special files go to `skipped`.
Result<void> survey_tree(SftpClient& c, const std::string& path, std::uint32_t depth,
                         std::vector<std::string>& skipped,
                         const std::optional<std::string>& dest = std::nullopt) {
    if (depth > static_cast<std::uint32_t>(MAX_TREE_DEPTH)) return err(TREE_TOO_DEEP);
    auto names = c.read_dir(path);
    if (!names) return err("Failed to read directory " + path + ": " + names.error().text);
    std::optional<DestFolder> there;
    if (dest) there.emplace(c, *dest);
    for (const auto& n : *names) {
        if (n.name == "." || n.name == "..") continue;
        std::string child = child_of(path, n.name);
        auto kind = classify_remote_entry(c, child, n.attrs.permissions);
        if (kind.is_link || kind.is_special) {
            skipped.push_back(child);
            continue;
        }
        std::optional<std::string> dest_child;
        if (there) {
            if (auto at = there->entry(c, n.name)) {
                if (at->is_link) return destination_is_link(child_of(*dest, n.name));
                if (at->is_dir) dest_child = child_of(*dest, n.name);
            }
        }
        if (kind.is_dir) {
            if (auto r = survey_tree(c, child, depth + 1, skipped, dest_child); !r) return r;
        }
    }
    return {};
}

Result<void> not_copyable(const std::string& source) {
    return err("Failed to open " + source + ": Not a regular file or directory");
}

// A save that did not go through, handed over to be dropped later; dropped at once when empty.
using ParkWriter = std::function<void(std::unique_ptr<SftpReplacingWriter>)>;

// Asked right before a copy creates its file and right before it puts it in place: an error
// ends the copy with that text, and what was written goes.
using WriteCheck = std::function<Result<void>()>;

// Reads the open `source` into a save of `dest`, as copy_remote_file does. `read_failed` tells
// a failed read from a failed write; `refused` holds the text of a failed `check`. The save is
// left in `w`, for the caller to drop.
tl::expected<void, SftpSaveError> save_copy(SftpClient& c, const SftpHandle& source_handle,
                                            const std::string& source, const std::string& dest,
                                            std::optional<std::uint64_t> listed_size,
                                            const std::function<bool()>& give_up,
                                            const WriteCheck& check,
                                            std::unique_ptr<SftpReplacingWriter>& w,
                                            bool& read_failed,
                                            std::optional<std::string>& refused) {
    const auto checked = [&]() -> bool {
        if (!check) return true;
        auto r = check();
        if (!r) refused = r.error();
        return bool(r);
    };
    if (give_up() || !checked())
        return tl::unexpected<SftpSaveError>(SftpSaveError{SftpSaveStep::Create, {}});
    auto begun = SftpReplacingWriter::begin(c, dest, source, listed_size);
    if (!begun) return tl::unexpected<SftpSaveError>(begun.error());
    w = std::move(*begun);
    std::string buffer;
    buffer.reserve(std::min<std::uint64_t>(listed_size.value_or(TRANSFER_BUFFER_BYTES),
                                           TRANSFER_BUFFER_BYTES));
    {
        // With the listed size the file takes two read requests, not a window's worth; a file
        // that has grown since is still read to its end.
        SftpFileReader reader(c, source_handle, 0, 0, listed_size);
        for (;;) {
            auto block = reader.next();
            if (!block) {
                read_failed = true;
                SftpError e = block.error();
                e.text = w->stopped(std::move(e.text));
                return tl::unexpected<SftpSaveError>(SftpSaveError{SftpSaveStep::Write, e});
            }
            if (*block) buffer += **block;
            if (!buffer.empty() && (!*block || buffer.size() >= TRANSFER_BUFFER_BYTES)) {
                if (auto r = w->writer().write(buffer); !r)
                    return tl::unexpected<SftpSaveError>(
                        SftpSaveError{SftpSaveStep::Write, w->explain(r.error())});
                buffer.clear();
            }
            if (!*block) break;
        }
    }
    if (auto r = w->writer().finish(); !r)
        return tl::unexpected<SftpSaveError>(
            SftpSaveError{SftpSaveStep::Write, w->explain(r.error())});
    // Dropped unless written in place, which has already written over the target.
    if (!w->in_place() && (give_up() || !checked()))
        return tl::unexpected<SftpSaveError>(SftpSaveError{SftpSaveStep::Create, {}});
    return w->commit();
}

// copy_remote_file, with the listed size as a hint for the reads, and `give_up` asked before
// the target is touched and before the copy replaces it (then the target stays as it was and
// the error says nothing of use).
Result<void> copy_file_checked(SftpClient& c, const std::string& source, const std::string& dest,
                               std::optional<std::uint64_t> listed_size,
                               const std::function<bool()>& give_up, const ParkWriter& park = {},
                               const WriteCheck& check = {}) {
    auto h = c.open(source, sftp_open::READ);
    if (!h) return err("Failed to open " + source + ": " + h.error().text);
    bool read_failed = false;
    std::optional<std::string> refused;
    std::unique_ptr<SftpReplacingWriter> w;
    auto saved =
        save_copy(c, *h, source, dest, listed_size, give_up, check, w, read_failed, refused);
    c.release(*h);
    if (saved) return {};
    if (w && park) park(std::move(w));
    if (refused) return err(*refused);
    const SftpError& e = saved.error().error;
    switch (saved.error().step) {
        case SftpSaveStep::Write:
            return err((read_failed ? "Read error: " : "Write error: ") + e.text);
        case SftpSaveStep::Flush:
            return err("Failed to flush " + dest + ": " + e.text);
        case SftpSaveStep::Create:
        case SftpSaveStep::Replace:
        case SftpSaveStep::Check:  // a copy asks none
            break;
    }
    return err("Failed to create " + dest + ": " + e.text);
}

// The files of a tree copy, copied by several workers at once: one by one, each file waits
// for about seven round trips, so a folder of small files would be slow. Each file's own
// requests keep their order. The first failure in the order the files were added is the one
// reported; files after it that are not yet in place by then are dropped, so what is left
// matches a copy that stopped there.
class FileCopies {
  public:
    // `root`: where the tree is copied to.
    FileCopies(SftpClient& c, std::string root) : c_(c), root_(std::move(root)) {}
    ~FileCopies() {
        {
            std::unique_lock lk(mu_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : workers_) t.join();
    }
    FileCopies(const FileCopies&) = delete;
    FileCopies& operator=(const FileCopies&) = delete;

    bool failed() const {
        std::lock_guard lk(mu_);
        return first_failure_.has_value();
    }

    // Waits while the window is full; after a failure nothing more is taken.
    void add(std::string from, std::string to, std::optional<std::uint64_t> listed_size) {
        const std::uint64_t weight = std::min<std::uint64_t>(
            listed_size.value_or(TRANSFER_BUFFER_BYTES), TRANSFER_BUFFER_BYTES);
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] {
            return first_failure_ || outstanding_ == 0 ||
                   (outstanding_ < kFilesInFlight && bytes_ + weight <= kBytesInFlight);
        });
        if (first_failure_) return;
        queue_.push_back(Job{next_seq_++, std::move(from), std::move(to), listed_size, weight});
        ++outstanding_;
        bytes_ += weight;
        if (idle_ < queue_.size() && workers_.size() < kFilesInFlight) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the ones there are take it, or this one does.
                if (workers_.empty()) {
                    Job j = std::move(queue_.front());
                    queue_.pop_front();
                    lk.unlock();
                    run(j);
                    return;
                }
            }
        }
        lk.unlock();
        work_.notify_one();
    }

    // Waits for every file added; the first failure among them.
    Result<void> wait() {
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return outstanding_ == 0; });
        // Their temporary files go only now: removed earlier, they would free room that a
        // file failing at the same time then finds, and its error could not name a full disk.
        auto parked = std::move(parked_);
        lk.unlock();
        parked.clear();
        lk.lock();
        if (!first_failure_) return {};
        if (first_failure_->thrown) std::rethrow_exception(first_failure_->thrown);
        return err(first_failure_->text);
    }

  private:
    // Files in flight at once, and their listed bytes together (a larger file goes alone).
    static constexpr std::size_t kFilesInFlight = 32;
    static constexpr std::uint64_t kBytesInFlight = 16 * 1024 * 1024;

    struct Job {
        std::size_t seq;
        std::string from, to;
        std::optional<std::uint64_t> listed_size;
        std::uint64_t weight;
    };

    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            Job j = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            run(j);
            lk.lock();
        }
    }

    void run(const Job& j) {
        Result<void> r;
        std::exception_ptr thrown;
        try {
            r = copy_file_checked(
                c_, j.from, j.to, j.listed_size,
                [&] {
                    std::lock_guard lk(mu_);
                    return first_failure_ && first_failure_->seq < j.seq;
                },
                [&](std::unique_ptr<SftpReplacingWriter> w) {
                    std::lock_guard lk(mu_);
                    parked_.push_back(std::move(w));
                },
                [&] { return refuse_link_on_the_way(c_, root_, j.to); });
        } catch (...) {
            // Thrown again on the command's thread, as if it had copied the file itself.
            thrown = std::current_exception();
            r = err(std::string());
        }
        std::lock_guard lk(mu_);
        if (!r && (!first_failure_ || j.seq < first_failure_->seq))
            first_failure_ = Failure{j.seq, r.error(), thrown};
        --outstanding_;
        bytes_ -= j.weight;
        done_.notify_all();
    }

    SftpClient& c_;
    const std::string root_;
    mutable std::mutex mu_;
    std::condition_variable work_;  // a job queued, or stop
    std::condition_variable done_;  // a job finished
    std::deque<Job> queue_;
    std::vector<std::thread> workers_;
    std::size_t next_seq_ = 0;
    std::size_t outstanding_ = 0;  // queued or running
    std::size_t idle_ = 0;
    std::uint64_t bytes_ = 0;
    struct Failure {
        std::size_t seq;
        std::string text;
        std::exception_ptr thrown;
    };
    std::optional<Failure> first_failure_;
    bool stop_ = false;
    // Saves that failed or were given up, dropped once no file is in flight.
    std::vector<std::unique_ptr<SftpReplacingWriter>> parked_;
};

// copy_remote_tree's walk: folders are made and listed here, in order, and the files handed to
// `files`. A failure of a file stops the walk without an error of its own: the file's comes
// first.
Result<void> walk_tree_copy(SftpClient& c, const std::string& source, const std::string& dest,
                            std::uint32_t depth, std::vector<std::string>* skipped,
                            FileCopies& files) {
    if (files.failed()) return {};
    if (depth > static_cast<std::uint32_t>(MAX_TREE_DEPTH)) return err(TREE_TOO_DEEP);
    auto there = c.lstat(dest);
    // A link put there since the survey is still not followed.
    if (there && there->is_link()) return destination_is_link(dest);
    if (!there) {
        if (auto r = c.mkdir(dest); !r)
            return err(cause("Failed to create directory " + dest + ": ", r.error()));
    }
    auto names = c.read_dir(source);
    if (!names) return err("Failed to read directory " + source + ": " + names.error().text);
    for (const auto& n : *names) {
        if (n.name == "." || n.name == "..") continue;
        if (files.failed()) return {};
        std::string from = child_of(source, n.name);
        std::string to = child_of(dest, n.name);
        auto kind = classify_remote_entry(c, from, n.attrs.permissions);
        // Opening a FIFO would stall the server for every request of the session.
        if (kind.is_link || kind.is_special) {
            if (skipped) skipped->push_back(from);
            continue;
        }
        if (kind.is_dir) {
            if (auto r = walk_tree_copy(c, from, to, depth + 1, skipped, files); !r) return r;
            continue;
        }
        // A size is only the file's own when the listing said what the entry is.
        files.add(std::move(from), std::move(to),
                  n.attrs.permissions ? n.attrs.size : std::nullopt);
    }
    return {};
}

}  // namespace

Result<void> copy_remote_file(SftpClient& c, const std::string& source, const std::string& dest) {
    return copy_file_checked(c, source, dest, std::nullopt, [] { return false; });
}

RemoteEntryClass classify_remote_entry(SftpClient& c, const std::string& path,
                                       std::optional<std::uint32_t> listed_permissions) {
    SftpAttrs listed;
    listed.permissions = listed_permissions;
    if (listed.is_dir()) return {false, true, false};
    if (listed.is_link()) return {true, false, false};
    // The listing's type is the entry's own (not followed), as lstat's would be.
    if (listed.permissions) return {false, false, !listed.is_regular()};
    auto st = c.lstat(path);
    if (!st || !st->permissions) return {};
    return {st->is_link(), st->is_dir(), !st->is_link() && !st->is_dir() && !st->is_regular()};
}

Result<void> remove_remote_tree(SftpClient& c, const std::string& path, std::uint32_t depth) {
    // Whatever is not a folder goes with one REMOVE, the files of a folder at the deepest level
    // too: a copy makes them, so a delete removes them.
    if (depth <= static_cast<std::uint32_t>(MAX_TREE_DEPTH) + 1 && c.remove(path)) return {};
    if (depth > static_cast<std::uint32_t>(MAX_TREE_DEPTH)) return err(TREE_TOO_DEEP);
    auto names = c.read_dir(path);
    if (!names) return err("Failed to read directory " + path + ": " + names.error().text);
    // Files and links go first, many requests in flight (one round trip each would make a
    // folder of small files slow); then the folders, one by one.
    std::vector<std::string> leaves, folders;
    std::vector<bool> leaf_is_link;
    for (const auto& n : *names) {
        if (n.name == "." || n.name == "..") continue;
        std::string child = child_of(path, n.name);
        auto kind = classify_remote_entry(c, child, n.attrs.permissions);
        if (kind.is_dir && !kind.is_link) {
            folders.push_back(std::move(child));
        } else {
            leaves.push_back(std::move(child));
            leaf_is_link.push_back(kind.is_link);
        }
    }
    for (std::size_t from = 0; from < leaves.size();) {
        auto outcomes = c.remove_each(
            {leaves.begin() + static_cast<std::ptrdiff_t>(from), leaves.end()}, kRemovesInFlight);
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            if (outcomes[k]) continue;
            std::size_t i = from + k;
            if (leaf_is_link[i])
                return err(
                    cause("Failed to remove symlink " + leaves[i] + ": ", outcomes[k].error()));
            // Asked again one by one, which gives the failure its usual text.
            if (auto r = remove_remote_tree(c, leaves[i], depth + 1); !r) return r;
        }
        from += outcomes.size();
    }
    for (const auto& folder : folders)
        if (auto r = remove_remote_tree(c, folder, depth + 1); !r) return r;
    if (auto r = c.rmdir(path); !r)
        return err(cause("Failed to remove directory " + path + ": ", r.error()));
    return {};
}

Result<void> copy_remote_tree(SftpClient& c, const std::string& source, const std::string& dest,
                              std::uint32_t depth, std::vector<std::string>* skipped) {
    FileCopies files(c, dest);
    auto walked = walk_tree_copy(c, source, dest, depth, skipped, files);
    // Every file handed over came before whatever stopped the walk.
    if (auto copied = files.wait(); !copied) return copied;
    return walked;
}

Result<std::string> build_dest_path(std::string_view source, std::string_view dest_dir) {
    std::string_view name = last_name(source);
    if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return err("Invalid filename: contains path traversal characters");
    std::string dest(dest_dir);
    if (dest.empty() || dest.back() != '/') dest += '/';
    dest += name;
    if (dest == source) return err("Source and destination are the same; nothing to do.");
    return dest;
}

Result<void> delete_remote(SftpClient& c, const std::string& path) {
    if (auto st = c.lstat(path); st && st->is_dir()) {
        std::vector<std::string> links;
        if (auto r = survey_tree(c, path, 0, links); !r) return r;
        return remove_remote_tree(c, path, 0);
    }
    if (auto r = c.remove(path); !r) return err("Delete failed: " + r.error().text);
    return {};
}

Result<void> copy_remote(SftpClient& c, const std::string& source, const std::string& dest_dir,
                         std::vector<std::string>* skipped) {
    auto dest = build_dest_path(source, dest_dir);
    if (!dest) return err(dest.error());
    if (auto r = refuse_same_or_inside(c, source, dest_dir, false, *dest); !r) return r;
    // Decided by the type, links followed: a read handle is also granted on a folder.
    auto st = c.stat(source);
    if (!st) return err("Failed to open " + source + ": " + st.error().text);
    if (!st->is_regular() && !st->is_dir()) return not_copyable(source);
    // Writing through a link found there would change whatever it leads to.
    auto there = c.lstat(*dest);
    if (there && there->is_link()) return destination_is_link(*dest);
    if (st->is_regular()) return copy_remote_file(c, source, *dest);
    std::vector<std::string> found;
    std::optional<std::string> merged;
    if (there && there->is_dir()) merged = *dest;
    if (auto r = survey_tree(c, source, 0, found, merged); !r) return r;
    return copy_remote_tree(c, source, *dest, 0, skipped);
}

Result<void> move_remote(SftpClient& c, const std::string& source, const std::string& dest_dir) {
    auto dest = build_dest_path(source, dest_dir);
    if (!dest) return err(dest.error());
    if (auto r = refuse_same_or_inside(c, source, dest_dir, true, *dest); !r) return r;
    // Refused for many reasons (the name exists, another file system): then copy and delete.
    if (c.rename(source, *dest)) return {};

    auto st = c.stat(source);
    if (!st) return err("Failed to open " + source + ": " + st.error().text);
    auto there = c.lstat(*dest);
    if (there && there->is_link()) return destination_is_link(*dest);
    if (st->is_regular()) {
        if (auto r = copy_remote_file(c, source, *dest); !r) return r;
        auto from = c.stat(source);
        if (!from) return err("Failed to stat source after copy: " + from.error().text);
        auto to = c.stat(*dest);
        if (!to) return err("Failed to stat destination after copy: " + to.error().text);
        std::uint64_t want = from->size.value_or(0), got = to->size.value_or(0);
        if (want != got)
            return err("Move aborted: copy is incomplete (" + std::to_string(got) + " of " +
                       std::to_string(want) + " bytes). Source has been preserved.");
        if (auto r = c.remove(source); !r)
            return err("Failed to delete source file after move: " + r.error().text);
        return {};
    }
    if (!st->is_dir()) return not_copyable(source);

    if (there) return err("Destination already exists; refusing to move over it.");
    auto aborted = [](const std::string& why) {
        return err("Move aborted: directory copy failed (" + why + "). Source has been preserved.");
    };
    std::vector<std::string> found;
    if (auto r = survey_tree(c, source, 0, found); !r) return aborted(r.error());
    if (!found.empty()) return aborted(skipped_text(found));
    std::vector<std::string> skipped;
    auto copied = copy_remote_tree(c, source, *dest, 0, &skipped);
    // Removing the source would also remove what the copy left out.
    if (copied && !skipped.empty()) copied = err(skipped_text(skipped));
    if (!copied) return aborted(copied.error());
    return remove_remote_tree(c, source, 0);
}

}  // namespace kd
