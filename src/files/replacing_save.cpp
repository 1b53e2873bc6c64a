#include "files/replacing_save.hpp"

#include <algorithm>
#include <optional>

#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "files/remote_temp_files.hpp"

namespace kd {

namespace {

tl::unexpected<SftpSaveError> save_fail(SftpSaveStep step, SftpError e) {
    return tl::unexpected<SftpSaveError>(SftpSaveError{step, std::move(e)});
}

// The temporary file's name stays within the usual 255-byte limit of a name, cut at a
// character boundary, so a long target name can still be saved this way.
constexpr std::size_t kMaxTempBaseBytes = 200;

// The status later protocol versions give a rename onto an existing name.
constexpr std::uint32_t kFileAlreadyExists = 11;

std::string temporary_name_beside(std::string_view target) {
    std::size_t slash = target.rfind('/');
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
    std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
    base = utf8_prefix(base, kMaxTempBaseBytes);
    return std::string(dir) + "." + std::string(base) + "." +
           Uuid::random_v4().to_text().substr(0, 8) + ".tmp";
}

// The link count that the server's long name gives, as the second field of an `ls -l` line
// ("-rw-r--r--    2 user group ..."); none when the folder cannot be listed or the server
// writes its long names otherwise.
std::optional<std::uint64_t> listed_link_count(SftpClient& c, std::string_view target) {
    std::size_t slash = target.rfind('/');
    std::string dir = folder_of_remote(target);
    std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
    auto h = c.opendir(dir);
    if (!h) return std::nullopt;
    std::optional<std::string> longname;
    while (!longname) {
        auto batch = c.readdir(*h);
        if (!batch || !*batch) break;
        for (auto& n : **batch) {
            if (n.name == base) longname = std::move(n.longname);
        }
    }
    c.release(*h);
    if (!longname) return std::nullopt;
    auto field = [&](std::size_t& at) {
        at = longname->find_first_not_of(' ', at);
        if (at == std::string::npos) return std::string_view();
        std::size_t end = std::min(longname->find(' ', at), longname->size());
        std::string_view f = std::string_view(*longname).substr(at, end - at);
        at = end;
        return f;
    };
    std::size_t at = 0;
    std::string_view mode = field(at);
    std::string_view links = field(at);
    if (mode.size() < 10 || links.empty() || links.size() > 18 ||
        links.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(links));
}

// Why a copy may not write `target` in place: it resolves to the source, or its file has other
// hard links (one of which may be the source; SFTP version 3 names no inode to tell).
std::optional<SftpError> same_file_refusal(SftpClient& c, std::string_view target,
                                           std::string_view source) {
    auto real = c.realpath(target);
    if (!real) return std::nullopt;  // a target yet to be made is no other file
    auto from = c.realpath(source);
    if (!from) return from.error();
    if (*real == *from)
        return SftpError{"Source and destination are the same; nothing to do.", std::nullopt};
    if (listed_link_count(c, *real).value_or(1) > 1)
        return SftpError{"The destination has other hard links; it is not overwritten in place",
                         std::nullopt};
    return std::nullopt;
}

// How far a replacement got when it failed.
enum class Replaced { No, TargetMaybeGone, TargetGone };

SftpResult<void> replace_target(SftpClient& c, const std::string& tmp, const std::string& target,
                                bool target_existed, Replaced& how) {
    if (c.has_extension(SFTP_EXT_POSIX_RENAME)) return c.posix_rename(tmp, target);
    auto r = c.rename(tmp, target);
    if (r || !target_existed) return r;
    // A version 3 rename refuses an existing target (with a plain failure or "already
    // exists"); only then is the target removed to make room.
    if (!r.error().is_status(sftp_status::FAILURE) && !r.error().is_status(kFileAlreadyExists))
        return r;
    // Recorded first: from the remove on, the temporary file may be the only copy, and a
    // session that ends here must not lose it. Unrecorded, the target stays.
    if (auto noted = note_only_copy(c, tmp, target); !noted)
        return sftp_fail(
            "The old file must be removed before the new one takes its name, and the new one "
            "could not be put on record first, so the old one was kept: " +
            noted.error());
    auto rm = c.remove(target);
    if (!rm) {
        // Answered: the target is still there, and the temporary file an ordinary one again.
        if (rm.error().status) {
            note_temporary(c, tmp);
            return rm;
        }
        how = Replaced::TargetMaybeGone;
        return rm;
    }
    how = Replaced::TargetGone;
    return c.rename(tmp, target);
}

constexpr std::string_view kPartlyWritten = " (the file was partly written)";

// How long a cancelled upload waits for its temporary file's removal: a server that answers
// has it gone by the answer; one that stopped answering does not hold the cancel.
constexpr auto kHurriedRemoval = std::chrono::seconds(2);

// Why a write in place is not started: a program that ends part-way must leave a record that
// tells of it, and none could be written.
SftpError unrecorded_in_place(const std::string& cause) {
    return SftpError{
        "The file must be written in place, and that could not be put on record first, so "
        "nothing was written: " +
            cause,
        std::nullopt};
}

// The bytes a file of `size` takes, in whole units of its file system.
std::uint64_t rounded_up(std::uint64_t size, std::uint64_t unit) {
    if (unit == 0) return size;
    std::uint64_t units = size / unit + (size % unit ? 1 : 0);
    return units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
}

// Whether a write in place fits: the old blocks are written over, so only the growth needs free
// space. True when it fits, false when the server cannot say, an error when it does not fit.
tl::expected<bool, SftpError> space_check(SftpClient& c, std::string_view path,
                                          std::optional<std::uint64_t> new_size,
                                          std::uint64_t old_size) {
    if (!new_size || !c.has_extension(SFTP_EXT_STATVFS)) return false;
    auto st = c.statvfs(path);
    if (!st) {
        // A server that refuses the query is written to as one without it; a lost one is an
        // error.
        if (st.error().status) return false;
        return tl::unexpected(st.error());
    }
    std::uint64_t unit = st->fragment_size ? st->fragment_size : st->block_size;
    std::uint64_t want = rounded_up(*new_size, unit);
    std::uint64_t have = rounded_up(old_size, unit);
    std::uint64_t needed = want > have ? want - have : 0;
    std::uint64_t free = st->bytes_available();
    if (free >= needed) return true;
    return tl::unexpected(SftpError{"Not enough space on the server: " + std::to_string(free) +
                                        " bytes free, " + std::to_string(needed) + " needed",
                                    std::nullopt});
}

// Writes the part of the new content past the old size (zeros where the caller cannot give it
// out of order) and waits for every acknowledgement, so that a disk without room for it says no
// before any old byte is touched.
SftpResult<void> write_growth(SftpClient& c, const SftpHandle& h, std::uint64_t from,
                              std::uint64_t to, const SftpTailFill& tail) {
    SftpFileWriter w(c, h, from);
    if (tail) {
        if (auto r = tail(w, from); !r) return r;
    } else {
        const std::string zeros(std::min<std::uint64_t>(to - from, 256 * 1024), '\0');
        while (w.offset() < to) {
            auto n = std::min<std::uint64_t>(to - w.offset(), zeros.size());
            if (auto r = w.write(std::string_view(zeros).substr(0, n)); !r) return r;
        }
    }
    return w.finish();
}

}  // namespace

std::string folder_of_remote(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::optional<std::string> sftp_file_system_text(SftpClient& c, std::string_view path,
                                                 const SftpError& e) {
    // A full disk or a read-only one comes back from the server as a plain failure (ENOSPC and
    // EROFS have no status of their own in version 3).
    if (!e.is_status(sftp_status::FAILURE) || !c.has_extension(SFTP_EXT_STATVFS))
        return std::nullopt;
    auto st = c.statvfs(path);
    if (!st) return std::nullopt;
    if (st->read_only) return std::string(SFTP_READ_ONLY_TEXT);
    const bool no_space = st->bytes_available() < c.write_block();
    // Some file systems count no inodes at all (a total of 0).
    const bool no_inode = st->files != 0 && st->files_available == 0;
    if (!no_space && !no_inode) return std::nullopt;
    std::string text =
        "No space left on the server: " + std::to_string(st->bytes_available()) + " bytes free";
    if (no_inode) text += ", no free inode";
    return text;
}

SftpReplacingWriter::SftpReplacingWriter(SftpClient& c, std::string target, std::string tmp,
                                         SftpHandle h, bool target_existed)
    : c_(c),
      target_(std::move(target)),
      tmp_(std::move(tmp)),
      h_(std::move(h)),
      target_existed_(target_existed),
      in_place_(tmp_.empty()),
      writer_(std::make_unique<SftpFileWriter>(c, h_)) {}

SftpReplacingWriter::~SftpReplacingWriter() {
    const bool partly = partly_written();
    writer_.reset();
    if (open_) c_.release(h_);
    // Done, untouched, or stopped with the caller told that the file was partly written; a
    // write dropped part-way without telling stays on record for the next session to tell.
    if (in_place_ && (committed_ || told_ || !partly)) forget_written_in_place(c_, target_);
    if (tmp_.empty()) return;
    if (hurry_) {
        // The server may not answer (a cancel's reason): the removal is awaited only briefly,
        // and without an answer the name stays on record for the next session to remove.
        auto call = c_.submit(sftp_path_request(SftpType::Remove, tmp_));
        if (!call) return;
        auto r = c_.await(*call, SftpClock::now() + kHurriedRemoval);
        if (r && r->type == SftpType::Status &&
            (r->status == sftp_status::OK || r->status == sftp_status::NO_SUCH_FILE))
            forget_temporary(c_, tmp_);
        return;
    }
    // Kept in mind when the server could not be told: the next session removes it.
    auto removed = c_.remove(tmp_);
    if (removed || removed.error().is_status(sftp_status::NO_SUCH_FILE)) forget_temporary(c_, tmp_);
}

bool SftpReplacingWriter::partly_written() const {
    return in_place_ && !committed_ && (sent_ || (writer_ && writer_->offset() > 0));
}

std::string SftpReplacingWriter::stopped(std::string text) {
    if (partly_written()) {
        if (!std::string_view(text).ends_with(kPartlyWritten)) text += kPartlyWritten;
        told_ = true;
    }
    return text;
}

SftpError SftpReplacingWriter::explain(SftpError e) {
    if (auto full = sftp_file_system_text(c_, tmp_.empty() ? target_ : tmp_, e))
        e.text = std::move(*full);
    e.text = stopped(std::move(e.text));
    return e;
}

tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> SftpReplacingWriter::begin(
    SftpClient& c, std::string_view target_name, std::string_view copied_from,
    std::optional<std::uint64_t> new_size, const SftpTailFill& tail, const SftpSaveCheck& check) {
    const bool copy = !copied_from.empty();
    std::string target(target_name);
    auto lst = c.lstat(target);
    bool dangling = false;
    if (lst && lst->is_link()) {
        // The file the link leads to is the one replaced, as if it had been named; the link
        // stays a link.
        auto real = c.realpath(target);
        if (!real && !real.error().status) return save_fail(SftpSaveStep::Create, real.error());
        // A link that leads nowhere (or round in a loop) is opened as it is: the server makes
        // the file it names, or refuses; there is no old file to lose.
        dangling = !real;
        if (real && copy) {
            auto from = c.realpath(copied_from);
            if (!from) return save_fail(SftpSaveStep::Create, from.error());
            if (*from == *real)
                return save_fail(
                    SftpSaveStep::Create,
                    SftpError{"Source and destination are the same; nothing to do.", std::nullopt});
        }
        if (real) {
            target = std::move(*real);
            lst = c.lstat(target);
        }
    }
    // Opening a FIFO or a device blocks the server's SFTP process, and the session with it.
    if (!dangling && lst && lst->permissions && !lst->is_regular())
        return save_fail(SftpSaveStep::Create, SftpError{"Not a regular file", std::nullopt});
    const std::uint64_t old_size = lst && !dangling ? lst->size.value_or(0) : 0;
    auto in_place = [&]() -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        // A copy's target sharing its file by a hard link may be the source itself: writing
        // over it would spoil what is being copied.
        if (copy) {
            if (auto refusal = same_file_refusal(c, target, copied_from))
                return save_fail(SftpSaveStep::Create, std::move(*refusal));
        }
        std::optional<std::uint64_t> size = new_size;
        if (!size && copy) {
            if (auto st = c.stat(copied_from)) size = st->size;
        }
        auto fits = space_check(c, target, size, old_size);
        if (!fits) return save_fail(SftpSaveStep::Create, std::move(fits.error()));
        if (check) {
            if (auto refused = check()) return save_fail(SftpSaveStep::Check, std::move(*refused));
        }
        // On record before the open: a program that ends part-way cannot say that the file is
        // partly written, the next session does. Off once the outcome is told.
        if (auto noted = note_written_in_place(c, target); !noted)
            return save_fail(SftpSaveStep::Create, unrecorded_in_place(noted.error()));
        // No truncation: the old bytes past the new ones go only when commit() sets the size.
        auto h = c.open(target, sftp_open::WRITE | sftp_open::CREATE);
        if (!h) {
            forget_written_in_place(c, target);
            return save_fail(SftpSaveStep::Create, h.error());
        }
        if (!*fits && size && *size > old_size) {
            if (auto grown = write_growth(c, *h, old_size, *size, tail); !grown) {
                forget_written_in_place(c, target);
                // Gives back what of the growth got written: the file is as it was.
                SftpAttrs back;
                back.size = old_size;
                const bool restored = static_cast<bool>(c.fsetstat(*h, back));
                c.release(*h);
                SftpError e = grown.error();
                if (auto full = sftp_file_system_text(c, target, e)) e.text = std::move(*full);
                e.text +=
                    restored ? std::string_view(" (the file was not changed)") : kPartlyWritten;
                return save_fail(SftpSaveStep::Write, std::move(e));
            }
        }
        return std::unique_ptr<SftpReplacingWriter>(
            new SftpReplacingWriter(c, target, {}, *h, false));
    };
    // Only a refusal for want of permission lets the in-place write answer as the server
    // would; any other failure must not lead to writing over the target.
    auto refused = [&](const SftpError& e)
        -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        if (e.is_status(sftp_status::PERMISSION_DENIED)) return in_place();
        SftpError told = e;
        // Asked of the folder: the target may not exist.
        if (auto full = sftp_file_system_text(c, folder_of_remote(target), e))
            told.text = std::move(*full);
        return save_fail(SftpSaveStep::Create, std::move(told));
    };
    if (dangling) return in_place();
    std::optional<std::uint32_t> mode;
    std::optional<SftpAttrs> old;
    if (const auto& st = lst) {
        if (!st->is_regular()) return in_place();
        // A file we may not write stays refused, as an in-place save would be.
        auto probe = c.open(target, sftp_open::WRITE);
        if (!probe) return refused(probe.error());
        c.release(*probe);
        // A rename would part the file from its other hard links. A copy replaces the name
        // alone (its target may be a hard link of the source), and skips the folder listing.
        if (!copy && listed_link_count(c, target).value_or(1) > 1) return in_place();
        mode = *st->permissions & 07777;
        old = *st;
    } else if (!lst.error().is_status(sftp_status::NO_SUCH_FILE)) {
        return refused(lst.error());
    }
    if (target.empty() || target.back() == '/') return in_place();

    std::string tmp = temporary_name_beside(target);
    SftpAttrs attrs;
    attrs.permissions = mode;
    // Noted before the open: a connection lost after the server made the file leaves it.
    note_temporary(c, tmp);
    auto h = c.open(tmp, sftp_open::WRITE | sftp_open::CREATE | sftp_open::EXCLUSIVE, attrs);
    if (!h) {
        if (h.error().status) forget_temporary(c, tmp);
        // A folder that refuses the temporary file for want of permission gets the in-place
        // write, which the server answers as it would have without us. A full folder, a
        // missing one or a lost connection end the save with the target untouched.
        return refused(h.error());
    }
    std::unique_ptr<SftpReplacingWriter> w(
        new SftpReplacingWriter(c, target, tmp, *h, old.has_value()));
    w->check_ = check;
    if (old) {
        // A file of another owner or group would change hands by the rename: write in place.
        auto mine = c.fstat(*h);
        if (!mine || mine->uid != old->uid || mine->gid != old->gid) {
            w.reset();
            if (!mine && !mine.error().status) return save_fail(SftpSaveStep::Create, mine.error());
            return in_place();
        }
    }
    if (mode) {
        // The open's mode went through the server's umask; the target's bits are wanted.
        auto r = c.fsetstat(*h, attrs);
        if (!r && !r.error().status) return save_fail(SftpSaveStep::Write, r.error());
    }
    return w;
}

tl::expected<void, SftpSaveError> SftpReplacingWriter::commit() {
    auto flushed = writer_->finish();
    const std::uint64_t size = writer_->offset();
    sent_ = sent_ || size > 0;
    if (!flushed) {
        SftpError e = explain(flushed.error());
        writer_.reset();
        return save_fail(SftpSaveStep::Flush, std::move(e));
    }
    writer_.reset();
    if (in_place_) {
        // Last, so that a failure before it leaves no byte of the old file cut off.
        SftpAttrs final_size;
        final_size.size = size;
        if (auto r = c_.fsetstat(h_, final_size); !r)
            return save_fail(SftpSaveStep::Flush, explain(r.error()));
    }
    if (auto r = c_.close(h_); !r) {
        open_ = false;
        return save_fail(SftpSaveStep::Flush, explain(r.error()));
    }
    open_ = false;
    if (tmp_.empty()) {
        committed_ = true;
        return {};
    }
    if (check_) {
        if (auto refused = check_()) return save_fail(SftpSaveStep::Check, std::move(*refused));
    }
    Replaced how = Replaced::No;
    if (auto r = replace_target(c_, tmp_, target_, target_existed_, how); !r) {
        if (how != Replaced::No) {
            // The old file is or may be gone: the temporary file may hold the only copy, so it
            // stays, and the error says where it is. It stays on record too: the next session
            // puts it in place if the target is still missing.
            SftpError e = r.error();
            e.text += " (the new content is kept in " + tmp_ + ")";
            tmp_.clear();
            return save_fail(SftpSaveStep::Replace, std::move(e));
        }
        return save_fail(SftpSaveStep::Replace, r.error());
    }
    forget_temporary(c_, tmp_);
    tmp_.clear();
    return {};
}

tl::expected<void, SftpSaveError> write_file_replacing(
    SftpClient& c, std::string_view target,
    const std::function<SftpResult<void>(SftpFileWriter&)>& fill,
    std::optional<std::uint64_t> new_size, std::string_view copied_from, const SftpTailFill& tail,
    const SftpSaveCheck& check) {
    auto w = SftpReplacingWriter::begin(c, target, copied_from, new_size, tail, check);
    if (!w) return tl::unexpected<SftpSaveError>(w.error());
    if (auto r = fill((*w)->writer()); !r)
        return save_fail(SftpSaveStep::Write, (*w)->explain(r.error()));
    return (*w)->commit();
}

}  // namespace kd
