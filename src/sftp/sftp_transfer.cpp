/*
 * Adapts an SFTP client to the remote filesystem interfaces (attributes, directory listing,
 * streamed reads) and runs one upload. The directory and file readers each take ownership of an
 * open handle and release it when destroyed. The read stream hands out the blocks its
 * SftpFileReader yields in pieces sized by the caller. run_sftp_upload opens a replacing writer,
 * registers the transfer to get an id and a cancel flag, and lets copy_upload move bytes from the
 * source into the writer while progress events go out. It commits only a finished copy and reports
 * the final status once.
 */
#include "sftp/sftp_transfer.hpp"

#include <cstring>
#include <optional>

#include "sftp/transfer_progress.hpp"
#include "sftp/transfers.hpp"
#include "sftp/upload.hpp"

namespace kd {

namespace {

class SftpDirReader : public RemoteDirReader {
  public:
    SftpDirReader(SftpClient& c, SftpHandle h) : c_(c), h_(std::move(h)) {}
    // Releases the handle through the client held by reference, so this reader must be destroyed
    // before that client.
    ~SftpDirReader() override { c_.release(h_); }

    Result<std::optional<std::vector<std::string>>> next_names() override {
        auto batch = c_.readdir(h_);
        if (!batch) return err(batch.error().text);
        // An empty optional, not an empty vector, tells the caller that the listing has ended.
        if (!*batch) return std::optional<std::vector<std::string>>();
        std::vector<std::string> names;
        names.reserve((*batch)->size());
        for (auto& n : **batch) names.push_back(std::move(n.name));
        return std::optional<std::vector<std::string>>(std::move(names));
    }

  private:
    SftpClient& c_;
    SftpHandle h_;
};

class SftpReadStream : public RemoteFileReader {
  public:
    // reader_ is built from the member h_ after the handle is moved in; this depends on h_ being
    // declared before reader_.
    SftpReadStream(SftpClient& c, SftpHandle h)
        : c_(c), h_(std::move(h)), reader_(std::in_place, c, h_) {}
    ~SftpReadStream() override {
        reader_.reset();  // abandons the reads in flight before the handle goes
        c_.release(h_);
    }

    Result<std::size_t> read(char* buf, std::size_t n) override {
        // A new block is fetched only when the current one is used up. Once eof_ is set, every
        // later call returns 0 without asking the reader again.
        if (pos_ == block_.size()) {
            if (eof_) return std::size_t{0};
            auto next = reader_->next();
            if (!next) return err(next.error().text);
            if (!*next) {
                eof_ = true;
                return std::size_t{0};
            }
            block_ = std::move(**next);
            pos_ = 0;
        }
        // For example, a 32768-byte block read with n = 10000 comes out as 10000, 10000, 10000 and
        // then 2768 bytes. Only the call after that fetches the next block.
        std::size_t take = std::min(n, block_.size() - pos_);
        std::memcpy(buf, block_.data() + pos_, take);
        pos_ += take;
        return take;
    }

  private:
    SftpClient& c_;
    SftpHandle h_;
    std::optional<SftpFileReader> reader_;
    std::string block_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace

// Keeps only the permissions and size of the SFTP attributes; a failure carries just the client's
// error text.
Result<RemoteAttrs> SftpRemoteFs::lstat(const std::string& path) {
    auto st = c_.lstat(path);
    if (!st) return err(st.error().text);
    return RemoteAttrs{st->permissions, st->size};
}

Result<std::unique_ptr<RemoteDirReader>> SftpRemoteFs::open_dir(const std::string& path) {
    auto h = c_.opendir(path);
    if (!h) return err(h.error().text);
    // The handle's ownership passes to the reader, which releases it when it is destroyed.
    return std::unique_ptr<RemoteDirReader>(std::make_unique<SftpDirReader>(c_, std::move(*h)));
}

Result<std::unique_ptr<RemoteFileReader>> SftpRemoteFs::open_read(const std::string& path) {
    auto h = c_.open(path, sftp_open::READ);
    if (!h) return err(h.error().text);
    return std::unique_ptr<RemoteFileReader>(std::make_unique<SftpReadStream>(c_, std::move(*h)));
}

// Returns the transfer id on success, or else the error text after the final event has been
// emitted.
Result<std::string> run_sftp_upload(SftpManager& m, SftpClient& c, UploadSource& source,
                                    const UploadJob& job, EventSink& sink) {
    auto target = SftpReplacingWriter::begin(c, job.remote_path);
    if (!target) return err("Failed to create remote file: " + target.error().error.text);
    std::unique_ptr<SftpReplacingWriter> writer = std::move(*target);

    // Held in an optional so the registration can be ended at a chosen point: after the writer is
    // dropped and before the final event.
    std::optional<TransferRegistration> reg(std::in_place, m);
    const std::string transfer_id = reg->id();
    const std::string event = transfer_event_name(TransferDirection::Upload, job.tab_id);
    TransferProgress p;
    p.direction = TransferDirection::Upload;
    p.file_name = source.file_name();
    p.session_id = job.session_id;
    p.tab_id = job.tab_id;
    p.total_bytes = source.size();
    p.transfer_id = transfer_id;
    // Each event reuses p and changes only the status and the byte count, so every event carries
    // the same file, session, tab and transfer identity.
    auto emit = [&](TransferStatus status, std::uint64_t sent) {
        p.status = status;
        p.bytes_sent = sent;
        sink.emit(event, transfer_progress_json(p));
    };

    auto out = copy_upload([&](char* buf, std::size_t n) { return source.read(buf, n); },
                           [&](const char* data, std::size_t n) -> Result<void> {
                               auto w = writer->writer().write(std::string_view(data, n));
                               if (!w) return err(w.error().text);
                               return {};
                           },
                           reg->cancel(),
                           [&](std::uint64_t sent) { emit(TransferStatus::Progress, sent); });
    // Only a copy that reached Done is committed. A failed commit turns the outcome into Error, so
    // the caller never sees success for a file that was not put in place.
    if (out.status == TransferStatus::Done) {
        if (auto r = writer->commit(); !r) {
            out.status = TransferStatus::Error;
            out.error = "Write error: " + r.error().error.text;
        }
    }
    writer.reset();  // not committed: the temporary file goes, the target stays as it was
    reg.reset();
    // Any status other than Done, including what copy_upload returned for a cancel, is reported
    // with the bytes actually sent.
    if (out.status != TransferStatus::Done) {
        emit(out.status, out.bytes_sent);
        return err(out.error);
    }
    // On success the event reports the source's full size, not the count copy_upload returned.
    emit(TransferStatus::Done, source.size());
    return transfer_id;
}

}  // namespace kd
