/*
 * Downloads a remote file or folder into a local temporary file that is installed at the
 * destination only after everything arrived. DownloadRun works in fixed phases: start classifies
 * the root, walk plans files and directories within size, depth, entry and path limits,
 * open_target creates the temp file (with a ZIP writer for a folder), transfer re-inspects each
 * entry and copies its contents, and finish flushes and installs. Requests for upcoming files are
 * started ahead within a count and byte window. Cancellation is checked between steps, and names
 * unfit for an archive are refused or skipped and reported.
 */
#include "files/download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>

#include "core/utf8.hpp"
#include "files/temp_file.hpp"
#include "files/zip_writer.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// The longest entry name accepted; longer names are refused, not skipped.
constexpr std::size_t kMaxEntryNameBytes = 255;
// POSIX file-type bits of a mode, and the values for link, directory and regular file that the
// masked bits are compared with.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeLink = 0120000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeFile = 0100000;
constexpr char32_t kReplacement = 0xFFFD;
// Files whose requests go out before their turn: at most this many, and at most this many
// bytes of them together with the file being written (a larger file waits for its turn).
constexpr std::size_t kFilesAhead = 32;
constexpr std::uint64_t kBytesAhead = 2 * 1024 * 1024;

// C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string with_cause(const char* what, const std::string& path, const std::string& cause) {
    return std::string(what) + " " + path + ": " + cause;
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// The target may be missing or a file (replaced by the rename); a directory or a link is
// refused, and so is anything that cannot be looked at.
Result<void> check_destination(const fs::path& local_path) {
    struct stat st {};
    // lstat does not follow a final link, so a link at the destination is seen as one and refused
    // instead of being written through.
    if (::lstat(local_path.c_str(), &st) != 0) {
        if (errno != ENOENT) return err("destination not permitted");
    } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        return err("destination not permitted");
    }
    // A bare file name with no parent directory is refused as well.
    if (local_path.parent_path().empty()) return err("destination not permitted");
    return {};
}

struct PendingEntry {
    std::string remote_path;
    std::string archive_path;
    int depth = 0;
    // A regular file by its listing: no LSTAT needed while planning.
    std::optional<RemoteKind> listed;
};

// The kind the attributes give; nullopt when they carry no type.
std::optional<RemoteKind> kind_of(const RemoteAttrs& a) {
    // No permissions field means an unknown type, which classify reports as unsupported.
    if (!a.permissions) return std::nullopt;
    // Whole-field comparison: bit tests would read a socket (0140000) as a directory.
    const std::uint32_t type = *a.permissions & kTypeMask;
    if (type == kTypeLink) return RemoteKind{RemoteKindTag::Symlink, 0};
    if (type == kTypeDir) return RemoteKind{RemoteKindTag::Directory, 0};
    // A file without a size attribute is taken as 0 bytes; if it then yields data, the copy fails
    // with a size mismatch.
    if (type == kTypeFile) return RemoteKind{RemoteKindTag::File, a.size.value_or(0)};
    return RemoteKind{RemoteKindTag::Other, 0};
}

std::string unsupported(const std::string& path) { return "Unsupported remote file type: " + path; }

// What a listing's attributes say, when they say regular file.
std::optional<RemoteKind> listed_file(const RemoteDirEntry& e) {
    auto kind = kind_of(e.attrs);
    if (!kind || kind->tag != RemoteKindTag::File) return std::nullopt;
    return kind;
}

// Turns an lstat failure or a typeless result into an error naming the path.
Result<RemoteKind> classify(const Result<RemoteAttrs>& attrs, const std::string& path) {
    if (!attrs) return err(with_cause("Cannot inspect", path, attrs.error()));
    if (auto kind = kind_of(*attrs)) return *kind;
    return err(unsupported(path));
}

// Asks when asked: an LSTAT, then an OPEN.
class LazyFetch : public RemoteFileFetch {
  public:
    // Nothing is cached: each attrs or open call goes to the remote again.
    LazyFetch(RemoteFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    Result<RemoteAttrs> attrs() override { return fs_.lstat(path_); }
    Result<std::unique_ptr<RemoteFileReader>> open() override { return fs_.open_read(path_); }

  private:
    RemoteFs& fs_;
    std::string path_;
};

struct DownloadEntry {
    RemoteKindTag kind = RemoteKindTag::File;
    std::uint64_t size = 0;
    std::string remote_path;
    std::string archive_path;
};

// One download from start to finish; each phase is one member.
class DownloadRun {
  public:
    // Holds the request by reference, so the request must outlive the run.
    explicit DownloadRun(const DownloadRequest& req) : req_(req) {}

    // The first error ends the run; the download is installed only in finish.
    Result<void> run() {
        if (auto r = start(); !r) return r;
        if (auto r = walk(); !r) return r;
        auto target = open_target();
        if (!target) return err(target.error());
        if (auto r = transfer(*target); !r) return r;
        return finish(*target);
    }

  private:
    struct Target {
        LocalTempFile file;
        std::unique_ptr<ZipWriter> zip;
        // A single file is written on a thread of its own; declared last, it stops first.
        std::unique_ptr<BackgroundAppender> appender;
    };

    Result<void> cancelled() const { return check_transfer_cancelled(req_.cancel); }

    // Each report carries the full list of paths skipped so far.
    void report(std::string_view phase, std::uint64_t sent, std::uint64_t total) {
        if (req_.report) req_.report(DownloadReport{phase, sent, total, skipped_});
    }

    // Left out of the download and said so at once.
    void skip(std::string remote_path, std::string_view phase) {
        skipped_.push_back(std::move(remote_path));
        report(phase, transferred_, planned_);
    }

    // From the fetch's attributes when there is one, else by an LSTAT of its own.
    Result<RemoteKind> inspect_between_checks(const std::string& path,
                                              RemoteFileFetch* fetch = nullptr) {
        if (auto r = cancelled(); !r) return err(r.error());
        // A fetch's attributes replace a second LSTAT; the cancel checks around the call let a
        // slow remote answer end the run promptly.
        auto kind = fetch ? classify(fetch->attrs(), path) : inspect_remote_path(req_.remote, path);
        if (auto r = cancelled(); !r) return err(r.error());
        return kind;
    }

    Result<void> start() {
        if (auto r = cancelled(); !r) return r;
        report(kPhasePreparing, 0, 0);
        if (auto r = cancelled(); !r) return r;
        // Trailing slashes are dropped: "/a/b//" gives root path "/a/b" and name "b"; "/" gives an
        // empty name, which validate_entry_name refuses.
        const std::size_t end = req_.remote_path.find_last_not_of('/');
        root_path_ = end == std::string::npos ? std::string() : req_.remote_path.substr(0, end + 1);
        const std::size_t cut = root_path_.rfind('/');
        root_name_ = cut == std::string::npos ? root_path_ : root_path_.substr(cut + 1);
        if (root_name_.empty()) return validate_entry_name(root_name_);
        auto kind = inspect_remote_path(req_.remote, root_path_);
        if (!kind) return err(kind.error());
        if (auto r = cancelled(); !r) return r;
        // The root must be a real file or folder; links and other types below it are skipped
        // instead.
        if (kind->tag == RemoteKindTag::Symlink) return err("Cannot download a symbolic link");
        if (kind->tag == RemoteKindTag::Other) return err(unsupported(root_path_));
        // A folder's name heads every entry of its archive; a file's is not used here.
        if (kind->tag == RemoteKindTag::Directory) {
            if (auto r = validate_entry_name(root_name_); !r) return r;
        }
        root_kind_ = kind->tag;
        return {};
    }

    Result<void> walk() {
        // Depth-first with an explicit stack, so deep trees cause no recursion; a directory enters
        // the plan before any of its children, so the archive gets each folder before its
        // contents, and children come out in reverse listing order.
        std::vector<PendingEntry> stack{{root_path_, root_name_, 0, std::nullopt}};
        // Both paths of every pending entry, the root included, count against max_path_bytes, and
        // each entry against max_entries.
        std::uint64_t path_bytes = root_path_.size() + root_name_.size();
        std::size_t entries = 1;
        while (!stack.empty()) {
            PendingEntry e = std::move(stack.back());
            stack.pop_back();
            if (auto r = cancelled(); !r) return r;
            // Entries that their listing already called regular files use that kind and size with
            // no LSTAT; the root and the rest are inspected.
            auto kind =
                e.listed ? Result<RemoteKind>(*e.listed) : inspect_between_checks(e.remote_path);
            if (!kind) return err(kind.error());
            // Compared with what start saw, to catch the root being swapped between the two looks.
            if (e.remote_path == root_path_ && kind->tag != root_kind_)
                return err("Source type changed during download");
            switch (kind->tag) {
                case RemoteKindTag::File: {
                    if (kind->size > req_.limits.max_file_bytes)
                        return err("File exceeds the 500 MB download limit: " + e.remote_path);
                    // Unsigned wrap check: a sum below planned_ means the total overflowed 64
                    // bits.
                    if (planned_ + kind->size < planned_) return err("Download size overflow");
                    planned_ += kind->size;
                    plan_.push_back({RemoteKindTag::File, kind->size, std::move(e.remote_path),
                                     std::move(e.archive_path)});
                    report(kPhasePreparing, 0, planned_);
                    break;
                }
                case RemoteKindTag::Directory: {
                    // Depth counts from 0 at the root, so a directory at exactly max_depth is
                    // still listed.
                    if (e.depth > req_.limits.max_depth)
                        return err("Directory tree too deep (over 100 levels)");
                    auto listing =
                        list_remote_entries(req_.remote, e.remote_path, req_.limits.max_entries);
                    if (!listing) return err(listing.error());
                    if (auto r = cancelled(); !r) return r;
                    for (const RemoteDirEntry& entry : *listing) {
                        if (auto r = cancelled(); !r) return r;
                        const std::string& name = entry.name;
                        const EntryNameUse use = entry_name_use(name);
                        // A refused name (empty, ".", "..", containing '/', or too long) ends the
                        // whole download with the name quoted; a skipped one is only reported.
                        if (use == EntryNameUse::Refuse) return validate_entry_name(name);
                        if (use == EntryNameUse::Skip) {
                            skip(e.remote_path + "/" + name, kPhasePreparing);
                            continue;
                        }
                        PendingEntry child{e.remote_path + "/" + name, e.archive_path + "/" + name,
                                           e.depth + 1, listed_file(entry)};
                        path_bytes += child.remote_path.size() + child.archive_path.size();
                        ++entries;
                        if (entries > req_.limits.max_entries ||
                            path_bytes > req_.limits.max_path_bytes)
                            return err("Directory metadata exceeds the download limit");
                        stack.push_back(std::move(child));
                    }
                    plan_.push_back({RemoteKindTag::Directory, 0, std::move(e.remote_path),
                                     std::move(e.archive_path)});
                    report(kPhasePreparing, 0, planned_);
                    break;
                }
                case RemoteKindTag::Symlink:
                case RemoteKindTag::Other:
                    // Links and other types below the root are left out and reported, never
                    // followed.
                    skip(std::move(e.remote_path), kPhasePreparing);
                    break;
            }
        }
        return {};
    }

    Result<Target> open_target() {
        if (auto r = cancelled(); !r) return err(r.error());
        if (auto r = check_destination(req_.local_path); !r) return err(r.error());
        auto file = LocalTempFile::create_beside(req_.local_path);
        if (!file) return err("Cannot create download: " + file.error());
        Target t{std::move(*file), nullptr, nullptr};
        report(kPhaseTransferring, 0, planned_);
        // Only a folder becomes a ZIP, with one reusable read buffer; a single file is streamed
        // through the appender made later in copy_file.
        if (root_kind_ == RemoteKindTag::Directory) {
            t.zip = std::make_unique<ZipWriter>(t.file.fd());
            buffer_.resize(DOWNLOAD_BUFFER_BYTES);
        }
        return t;
    }

    // Starts the files of the plan that fit the window after the current one, and moves the
    // started ones on.
    void fetch_ahead() {
        while (next_fetch_ < plan_.size()) {
            const DownloadEntry& e = plan_[next_fetch_];
            if (e.kind != RemoteKindTag::File) {
                ++next_fetch_;
                continue;
            }
            // The first pending request always starts, whatever its size, so a file larger than
            // the window still goes; others wait while 32 are pending or their sizes would pass 2
            // MiB. With 1 MiB files two are pending: the one being written and the next.
            if (!ahead_.empty() &&
                (ahead_.size() >= kFilesAhead || ahead_bytes_ + e.size > kBytesAhead))
                break;
            ahead_.push_back(req_.remote.fetch(e.remote_path, e.size));
            ahead_bytes_ += e.size;
            ++next_fetch_;
        }
        // Every pending request is moved along; copy_file does the same between reads.
        for (auto& f : ahead_) f->advance();
    }

    Result<void> transfer(Target& t) {
        // Each file takes the oldest pending request, which is its own because fetch_ahead starts
        // files in plan order.
        for (const DownloadEntry& e : plan_) {
            std::unique_ptr<RemoteFileFetch> fetch;
            if (e.kind == RemoteKindTag::File) {
                fetch_ahead();
                fetch = std::move(ahead_.front());
                ahead_.pop_front();
                ahead_bytes_ -= e.size;
            }
            // Each entry is looked at again just before use, files through their request's
            // attributes and directories by an LSTAT, to catch changes since planning.
            auto kind = inspect_between_checks(e.remote_path, fetch.get());
            if (!kind) return err(kind.error());
            // A directory or the root that became a link or other type fails the run; any other
            // file that did is skipped.
            if (kind->tag == RemoteKindTag::Symlink || kind->tag == RemoteKindTag::Other) {
                if (e.kind == RemoteKindTag::Directory)
                    return err(kind->tag == RemoteKindTag::Symlink
                                   ? "Source changed to a symbolic link"
                                   : "Remote directory changed during download");
                if (e.remote_path == root_path_) {
                    if (kind->tag == RemoteKindTag::Other) return err(unsupported(e.remote_path));
                    return err("Source changed to a symbolic link");
                }
                skip(e.remote_path, kPhaseTransferring);
                continue;
            }
            if (e.kind == RemoteKindTag::Directory) {
                if (kind->tag != RemoteKindTag::Directory)
                    return err("Remote directory changed during download");
                if (auto r = t.zip->add_directory(e.archive_path); !r) return r;
                continue;
            }
            // A file that became a directory or grew past the limit fails; the fresh size, not the
            // planned one, becomes the expected size.
            if (kind->tag == RemoteKindTag::Directory || kind->size > req_.limits.max_file_bytes)
                return err("Remote file changed or exceeds the 500 MB download limit");
            if (auto r = copy_file(t, e, kind->size, *fetch); !r) return r;
        }
        return {};
    }

    Result<void> copy_file(Target& t, const DownloadEntry& e, std::uint64_t expected,
                           RemoteFileFetch& fetch) {
        if (t.zip) {
            if (auto r = t.zip->begin_file(e.archive_path, expected); !r) return r;
        }
        auto file = fetch.open();
        if (!file) return err(with_cause("Cannot open", e.remote_path, file.error()));
        // Made here, where the target no longer moves: it holds the file by reference.
        if (!t.zip && !t.appender) t.appender = std::make_unique<BackgroundAppender>(t.file);
        std::uint64_t received = 0;
        std::string block;
        for (;;) {
            if (auto r = cancelled(); !r) return r;
            for (auto& f : ahead_) f->advance();
            // The archive copies into its own buffer; a single file takes the blocks whole.
            auto n =
                t.zip ? (*file)->read(buffer_.data(), buffer_.size()) : next_block(**file, block);
            // A read that the cancel ended is the cancel.
            if (auto r = cancelled(); !r) return r;
            if (!n) return err("Read failed: " + n.error());
            // A zero-length read marks the end of the file.
            if (*n == 0) break;
            // The limit is checked on bytes actually received, so a file growing during the copy
            // stops at the limit rather than at its listed size.
            received += *n;
            if (received > req_.limits.max_file_bytes)
                return err("File exceeds the 500 MB download limit: " + e.remote_path);
            // The archive writes from buffer_; a single file's block is moved to the appender,
            // which is why next_block hands out a fresh string each time.
            if (t.zip) {
                if (auto r = t.zip->write(buffer_.data(), *n); !r)
                    return err("ZIP write failed: " + r.error());
            } else if (auto r = t.appender->push(std::move(block)); !r) {
                return err("Write failed: " + r.error());
            }
            transferred_ += *n;
            report(kPhaseTransferring, transferred_, planned_);
        }
        if (t.appender) {
            if (auto r = t.appender->finish(); !r) return err("Write failed: " + r.error());
        }
        // Shorter and longer contents both fail: expected 100, received 80 after a truncation
        // gives this error.
        if (received != expected)
            return err("Remote file size changed during download: " + e.remote_path +
                       " (expected " + decimal(expected) + ", received " + decimal(received) + ")");
        if (t.zip) {
            if (auto r = t.zip->end_file(); !r) return err("ZIP write failed: " + r.error());
        }
        return {};
    }

    // Replaces block with the reader's next chunk and returns its length; an empty chunk means end
    // of file.
    static Result<std::size_t> next_block(RemoteFileReader& file, std::string& block) {
        auto got = file.read_block();
        if (!got) return err(got.error());
        block = std::move(*got);
        return block.size();
    }

    // Order: close the archive, check cancel, sync to disk, check cancel, install; the last report
    // uses the transferred count for both figures.
    Result<void> finish(Target& t) {
        if (t.zip) {
            if (auto r = t.zip->finish(); !r) return err("ZIP finalization failed: " + r.error());
        }
        if (auto r = cancelled(); !r) return r;
        if (auto r = t.file.sync(); !r) return err("Download flush failed: " + r.error());
        if (auto r = cancelled(); !r) return r;
        if (auto r = t.file.install(); !r) return err("Cannot install download: " + r.error());
        report(kPhaseComplete, transferred_, transferred_);
        return {};
    }

    const DownloadRequest& req_;
    std::string root_path_;
    std::string root_name_;
    RemoteKindTag root_kind_ = RemoteKindTag::File;
    // Files and directories in walk order; transfer follows it and fetch_ahead indexes into it.
    std::vector<DownloadEntry> plan_;
    std::vector<std::string> skipped_;
    std::uint64_t planned_ = 0;
    std::uint64_t transferred_ = 0;
    std::vector<char> buffer_;  // for archives
    std::deque<std::unique_ptr<RemoteFileFetch>> ahead_;
    std::size_t next_fetch_ = 0;  // the plan's next file to start
    // Sum of the sizes of requests started but not yet taken by transfer.
    std::uint64_t ahead_bytes_ = 0;
};

}  // namespace

Result<void> check_transfer_cancelled(const CancelFlag& cancel) {
    if (cancel.cancelled()) return err(kTransferCancelled);
    return {};
}

std::string quote_entry_name(std::string_view name) {
    std::string out = "\"";
    while (!name.empty()) {
        std::size_t len = 0;
        const char32_t c = next_code_point(name, len);
        const std::string_view original = name.substr(0, len);
        name.remove_prefix(len);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_control(c)) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
                    out += hex;
                } else if (c == kReplacement && len == 1) {
                    out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
                } else {
                    out += original;
                }
        }
    }
    out += '"';
    return out;
}

EntryNameUse entry_name_use(std::string_view name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos)
        return EntryNameUse::Refuse;
    // Only after the structural checks pass are code points scanned: "a:b" gives Skip, ".." gives
    // Refuse, "notes.txt" gives Take.
    for (std::string_view rest = name; !rest.empty();) {
        std::size_t len = 0;
        const char32_t c = next_code_point(rest, len);
        rest.remove_prefix(len);
        if (c == ':' || c == '\\' || is_control(c)) return EntryNameUse::Skip;
    }
    return EntryNameUse::Take;
}

Result<void> validate_entry_name(std::string_view name) {
    // Skip counts as unsafe here, unlike in walk, where it only leaves the entry out.
    if (entry_name_use(name) != EntryNameUse::Take)
        return err("Unsafe archive entry name: " + quote_entry_name(name));
    return {};
}

// Reads at most one buffer's worth and trims the string to what arrived; an empty block means end
// of file.
Result<std::string> RemoteFileReader::read_block() {
    std::string block(DOWNLOAD_BUFFER_BYTES, '\0');
    auto n = read(block.data(), block.size());
    if (!n) return err(n.error());
    block.resize(*n);
    return block;
}

// The size hint is ignored by this default, which makes a LazyFetch.
std::unique_ptr<RemoteFileFetch> RemoteFs::fetch(const std::string& path, std::uint64_t) {
    return std::make_unique<LazyFetch>(*this, path);
}

Result<RemoteKind> inspect_remote_path(RemoteFs& fs, const std::string& path) {
    return classify(fs.lstat(path), path);
}

Result<std::vector<RemoteDirEntry>> list_remote_entries(RemoteFs& fs, const std::string& path,
                                                        std::size_t max_names) {
    auto dir = fs.open_dir(path);
    if (!dir) return err(with_cause("Cannot list", path, dir.error()));
    std::vector<RemoteDirEntry> names;
    for (;;) {
        auto batch = (*dir)->next_entries();
        if (!batch) return err(with_cause("Cannot list", path, batch.error()));
        // A null batch means the listing is finished.
        if (!*batch) break;
        for (RemoteDirEntry& entry : **batch) {
            // "." and ".." are dropped before counting, so with max_names 1000 the error comes at
            // the 1001st real entry.
            if (entry.name == "." || entry.name == "..") continue;
            names.push_back(std::move(entry));
            // Stop reading here: a listing has no cap of its own and would fill memory first.
            if (names.size() > max_names) return err("Directory contains too many entries");
        }
    }
    return names;
}

// Each call gets a fresh DownloadRun, so no state carries over between downloads.
Result<void> run_sftp_download(const DownloadRequest& req) { return DownloadRun(req).run(); }

}  // namespace kd
