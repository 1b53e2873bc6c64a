#include "files/replacing_save.hpp"

#include <algorithm>
#include <optional>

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
    if (base.size() > kMaxTempBaseBytes) {
        std::size_t cut = kMaxTempBaseBytes;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base = base.substr(0, cut);
    }
    return std::string(dir) + "." + std::string(base) + "." +
           Uuid::random_v4().to_text().substr(0, 8) + ".tmp";
}

// The link count that the server's long name gives, as the second field of an `ls -l` line
// ("-rw-r--r--    2 user group ..."); none when the folder cannot be listed or the server
// writes its long names otherwise.
std::optional<std::uint64_t> listed_link_count(SftpClient& c, std::string_view target) {
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string_view::npos ? "."
                      : slash == 0                    ? "/"
                                                      : std::string(target.substr(0, slash));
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

SftpResult<void> replace_target(SftpClient& c, const std::string& tmp, std::string_view target,
                                bool target_existed, bool& target_removed) {
    if (c.has_extension(SFTP_EXT_POSIX_RENAME)) return c.posix_rename(tmp, target);
    auto r = c.rename(tmp, target);
    if (r || !target_existed) return r;
    // A version 3 rename refuses an existing target (with a plain failure or "already
    // exists"); only then is the target removed to make room.
    if (!r.error().is_status(sftp_status::FAILURE) && !r.error().is_status(kFileAlreadyExists))
        return r;
    if (auto rm = c.remove(target); !rm) return rm;
    target_removed = true;
    return c.rename(tmp, target);
}

}  // namespace

SftpReplacingWriter::SftpReplacingWriter(SftpClient& c, std::string target, std::string tmp,
                                         SftpHandle h, bool target_existed)
    : c_(c),
      target_(std::move(target)),
      tmp_(std::move(tmp)),
      h_(std::move(h)),
      target_existed_(target_existed),
      writer_(std::make_unique<SftpFileWriter>(c, h_)) {}

SftpReplacingWriter::~SftpReplacingWriter() {
    writer_.reset();
    if (open_) c_.release(h_);
    if (tmp_.empty()) return;
    // Kept in mind when the server could not be told: the next session removes it.
    auto removed = c_.remove(tmp_);
    if (removed || removed.error().is_status(sftp_status::NO_SUCH_FILE)) forget_temporary(c_, tmp_);
}

tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> SftpReplacingWriter::begin(
    SftpClient& c, std::string_view target, std::string_view copied_from) {
    const bool copy = !copied_from.empty();
    auto lst = c.lstat(target);
    if (lst) {
        // Opening a FIFO or a device blocks the server's SFTP process, and the session with
        // it. A link is judged by what it leads to.
        auto followed = lst->is_link() ? c.stat(target) : lst;
        if (followed && followed->permissions && !followed->is_regular())
            return save_fail(SftpSaveStep::Create, SftpError{"Not a regular file", std::nullopt});
    }
    auto in_place = [&]() -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        // A copy's target reached through a link, or sharing its file by a hard link, may be
        // the source itself: truncating it would empty what is being copied.
        if (copy) {
            if (auto refusal = same_file_refusal(c, target, copied_from))
                return save_fail(SftpSaveStep::Create, std::move(*refusal));
        }
        auto h = c.open(target, sftp_open::WRITE | sftp_open::CREATE | sftp_open::TRUNCATE);
        if (!h) return save_fail(SftpSaveStep::Create, h.error());
        return std::unique_ptr<SftpReplacingWriter>(
            new SftpReplacingWriter(c, std::string(target), {}, *h, false));
    };
    // Only a refusal for want of permission lets the in-place write answer as the server
    // would; any other failure must not lead to truncating the target.
    auto refused = [&](const SftpError& e)
        -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        if (e.is_status(sftp_status::PERMISSION_DENIED)) return in_place();
        return save_fail(SftpSaveStep::Create, e);
    };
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
        new SftpReplacingWriter(c, std::string(target), tmp, *h, old.has_value()));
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
    writer_.reset();
    if (!flushed) return save_fail(SftpSaveStep::Flush, flushed.error());
    open_ = false;
    if (auto r = c_.close(h_); !r) return save_fail(SftpSaveStep::Flush, r.error());
    if (tmp_.empty()) return {};
    bool target_removed = false;
    if (auto r = replace_target(c_, tmp_, target_, target_existed_, target_removed); !r) {
        if (target_removed) {
            // The old file is gone: the temporary file now holds the only copy, so it stays,
            // and the error says where it is.
            forget_temporary(c_, tmp_);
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
    const std::function<SftpResult<void>(SftpFileWriter&)>& fill, std::string_view copied_from) {
    auto w = SftpReplacingWriter::begin(c, target, copied_from);
    if (!w) return tl::unexpected<SftpSaveError>(w.error());
    if (auto r = fill((*w)->writer()); !r) return save_fail(SftpSaveStep::Write, r.error());
    return (*w)->commit();
}

}  // namespace kd
