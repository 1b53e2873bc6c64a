#include "files/transfers.hpp"

#include <cstring>
#include <optional>

#include "core/uuid.hpp"
#include "files/remote_names.hpp"
#include "files/replacing_save.hpp"
#include "files/transfer_progress.hpp"
#include "files/upload.hpp"
#include "sftp/sftp_lane_opener.hpp"
#include "sftp/sftp_stream.hpp"

namespace kd {

RegisteredTransfer TransferRegistry::add() {
    RegisteredTransfer t{Uuid::random_v4().to_text(), std::make_shared<CancelFlag>()};
    std::lock_guard lk(mu_);
    transfers_.insert_or_assign(t.transfer_id, t.cancel);
    return t;
}

void TransferRegistry::remove(const std::string& transfer_id) {
    std::lock_guard lk(mu_);
    transfers_.erase(transfer_id);
}

void TransferRegistry::cancel(const std::string& transfer_id) {
    std::lock_guard lk(mu_);
    if (auto it = transfers_.find(transfer_id); it != transfers_.end()) it->second->cancel();
}

bool TransferRegistry::empty() const {
    std::lock_guard lk(mu_);
    return transfers_.empty();
}

namespace {

// Files from this size on are read over two channels of the connection at once.
constexpr std::uint64_t kLaneFileBytes = 16 * 1024 * 1024;

RemoteAttrs to_remote(const SftpAttrs& a) { return RemoteAttrs{a.permissions, a.size}; }

class SftpDirReader : public RemoteDirReader {
  public:
    SftpDirReader(SftpClient& c, SftpHandle h) : c_(c), h_(std::move(h)) {}
    ~SftpDirReader() override { c_.release(h_); }

    Result<std::optional<std::vector<RemoteDirEntry>>> next_entries() override {
        auto batch = c_.readdir(h_);
        if (!batch) return err(batch.error().text);
        if (!*batch) return std::optional<std::vector<RemoteDirEntry>>();
        std::vector<RemoteDirEntry> entries;
        entries.reserve((*batch)->size());
        for (auto& n : **batch) entries.push_back({std::move(n.name), to_remote(n.attrs)});
        return std::optional<std::vector<RemoteDirEntry>>(std::move(entries));
    }

  private:
    SftpClient& c_;
    SftpHandle h_;
};

class SftpReadStream : public RemoteFileReader {
  public:
    SftpReadStream(SftpClient& c, SftpHandle h, const CancelFlag* stop) : c_(c), h_(std::move(h)) {
        reader_ = std::make_unique<SftpFileReader>(c_, h_);
        reader_->stop_on(stop);
    }
    // Takes over a handle and the reads already sent on it.
    SftpReadStream(SftpClient& c, SftpHandle h, std::unique_ptr<SftpFileReader> reader)
        : c_(c), h_(std::move(h)), reader_(std::move(reader)) {}
    ~SftpReadStream() override {
        opener_.reset();            // closes a second channel still being opened
        reader_.reset();            // abandons the reads in flight before the handles go
        if (lane_) lane_->close();  // its server process closes the handle as it ends
        c_.release(h_);
    }

    // Reads the rest over a second channel of the connection as well, once one is open on the
    // same file; the first channel's bytes flow meanwhile.
    void widen(const std::string& path) {
        opener_ = std::make_unique<SftpLaneOpener>(c_, h_, path);
    }

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (auto r = refill(); !r) return err(r.error());
        std::size_t take = std::min(n, block_.size() - pos_);
        std::memcpy(buf, block_.data() + pos_, take);
        pos_ += take;
        return take;
    }

    // The reply's bytes themselves, not a copy.
    Result<std::string> read_block() override {
        if (auto r = refill(); !r) return err(r.error());
        std::string out = pos_ == 0 ? std::move(block_) : block_.substr(pos_);
        block_.clear();
        pos_ = 0;
        return out;
    }

  private:
    // The next block once this one is used up; none at the end.
    Result<void> refill() {
        if (pos_ < block_.size() || eof_) return {};
        take_lane();
        auto next = reader_->next();
        if (!next) return err(next.error().text);
        block_.clear();
        pos_ = 0;
        if (!*next) {
            eof_ = true;
            return {};
        }
        block_ = std::move(**next);
        return {};
    }

    void take_lane() {
        if (!opener_) return;
        auto lane = opener_->take();
        if (!lane) return;
        reader_->add_lane(*lane->client, lane->handle);
        lane_ = std::move(lane->client);
        opener_.reset();
    }

    SftpClient& c_;
    SftpHandle h_;
    std::unique_ptr<SftpFileReader> reader_;
    std::shared_ptr<SftpClient> lane_;  // outlives the reader, which reads through it
    std::unique_ptr<SftpLaneOpener> opener_;
    std::string block_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// Each step goes out as soon as the one before has answered, without waiting for the file's
// turn: the LSTAT, the OPEN once it says regular file (a FIFO's open would block the server),
// then the reads.
class SftpFetch : public RemoteFileFetch {
  public:
    SftpFetch(SftpClient& c, std::string path, std::uint64_t size, const CancelFlag* stop)
        : c_(c), path_(std::move(path)), size_(size), stop_(stop) {
        auto l = c_.submit(sftp_path_request(SftpType::Lstat, path_));
        if (l) {
            lstat_ = std::move(*l);
        } else {
            attrs_ = tl::unexpected<SftpError>(l.error());
        }
    }

    ~SftpFetch() override {
        reader_.reset();  // abandons the reads in flight before the handle goes
        if (lstat_) c_.abandon(*lstat_);
        // An OPEN in flight may still bring a handle, which must be closed; after a cancel the
        // server may not answer, and the handle goes with the session instead.
        if (open_ && stop_ && stop_->cancelled()) {
            c_.abandon(*open_);
        } else if (open_) {
            handle_ = c_.await_handle(*open_);
        }
        if (handle_ && *handle_) c_.release(**handle_);
    }

    void advance() override {
        if (lstat_ && c_.ready(*lstat_)) take_attrs();
        if (attrs_ && *attrs_ && (*attrs_)->is_regular() && !open_ && !handle_) start_open();
        if (open_ && c_.ready(*open_)) take_handle();
        if (!reader_ && handle_ && *handle_) {
            reader_ = reader_for(**handle_);
            reader_->prefetch();
        }
    }

    Result<RemoteAttrs> attrs() override {
        if (lstat_) take_attrs();
        if (!*attrs_) return err(attrs_->error().text);
        return to_remote(**attrs_);
    }

    Result<std::unique_ptr<RemoteFileReader>> open() override {
        if (!open_ && !handle_) start_open();
        if (open_) take_handle();
        if (!*handle_) return err(handle_->error().text);
        SftpHandle h = std::move(**handle_);
        handle_.reset();
        if (!reader_) reader_ = reader_for(h);
        auto stream = std::make_unique<SftpReadStream>(c_, std::move(h), std::move(reader_));
        if (expected_size() >= kLaneFileBytes) stream->widen(path_);
        return std::unique_ptr<RemoteFileReader>(std::move(stream));
    }

  private:
    void take_attrs() {
        attrs_ = c_.await_attrs(*lstat_);
        lstat_.reset();
    }
    void start_open() {
        auto o = c_.submit(c_.open_packet(path_, sftp_open::READ));
        if (o) {
            open_ = std::move(*o);
        } else {
            handle_ = tl::unexpected<SftpError>(o.error());
        }
    }
    void take_handle() {
        handle_ = c_.await_handle(*open_);
        open_.reset();
    }
    std::uint64_t expected_size() const {
        return attrs_ && *attrs_ ? (*attrs_)->size.value_or(size_) : size_;
    }
    // Reads the whole file, knowing where it ends.
    std::unique_ptr<SftpFileReader> reader_for(const SftpHandle& h) {
        auto reader = std::make_unique<SftpFileReader>(c_, h, 0, 0, expected_size());
        reader->stop_on(stop_);
        return reader;
    }

    SftpClient& c_;
    std::string path_;
    std::uint64_t size_;
    const CancelFlag* stop_;
    std::optional<SftpClient::Call> lstat_, open_;
    std::optional<SftpResult<SftpAttrs>> attrs_;
    std::optional<SftpResult<SftpHandle>> handle_;
    std::unique_ptr<SftpFileReader> reader_;
};

}  // namespace

std::unique_ptr<RemoteFileFetch> SftpRemoteFs::fetch(const std::string& path, std::uint64_t size) {
    return std::make_unique<SftpFetch>(c_, path, size, stop_);
}

Result<RemoteAttrs> SftpRemoteFs::lstat(const std::string& path) {
    auto st = c_.lstat(path);
    if (!st) return err(st.error().text);
    return to_remote(*st);
}

Result<std::unique_ptr<RemoteDirReader>> SftpRemoteFs::open_dir(const std::string& path) {
    auto h = c_.opendir(path);
    if (!h) return err(h.error().text);
    return std::unique_ptr<RemoteDirReader>(std::make_unique<SftpDirReader>(c_, std::move(*h)));
}

Result<std::unique_ptr<RemoteFileReader>> SftpRemoteFs::open_read(const std::string& path) {
    auto h = c_.open(path, sftp_open::READ);
    if (!h) return err(h.error().text);
    return std::unique_ptr<RemoteFileReader>(
        std::make_unique<SftpReadStream>(c_, std::move(*h), stop_));
}

Result<std::string> run_sftp_upload(TransferRegistry& transfers, SftpClient& c,
                                    UploadSource& source, const UploadJob& job, EventSink& sink) {
    auto target = SftpReplacingWriter::begin(c, job.remote_path, {}, source.size());
    if (!target) return err("Failed to create remote file: " + target.error().error.text);
    std::unique_ptr<SftpReplacingWriter> writer = std::move(*target);

    std::optional<TransferRegistration> reg(std::in_place, transfers);
    const std::string transfer_id = reg->id();
    const std::string event = transfer_event_name(TransferDirection::Upload, job.tab_id);
    TransferProgress p;
    p.direction = TransferDirection::Upload;
    p.file_name = source.file_name();
    p.session_id = job.session_id;
    p.tab_id = job.tab_id;
    p.total_bytes = source.size();
    p.transfer_id = transfer_id;
    auto emit = [&](TransferStatus status, std::uint64_t sent) {
        p.status = status;
        p.bytes_sent = sent;
        sink.emit(event, transfer_progress_json(p));
    };

    // A server that stops answering cannot hold a cancel: the waits for its acknowledgements
    // end when the flag is set.
    writer->writer().stop_on(&reg->cancel());
    auto out = copy_upload([&](char* buf, std::size_t n) { return source.read(buf, n); },
                           [&](const char* data, std::size_t n) -> Result<void> {
                               auto w = writer->writer().write(std::string_view(data, n));
                               if (!w) return err(writer->explain(w.error()).text);
                               return {};
                           },
                           reg->cancel(),
                           [&](std::uint64_t sent) { emit(TransferStatus::Progress, sent); });
    if (out.status == TransferStatus::Done) {
        if (auto r = writer->commit(); !r) {
            // The last acknowledgements were still awaited when the cancel came.
            const bool cancelled =
                reg->cancel().cancelled() && r.error().step == SftpSaveStep::Flush;
            out.status = cancelled ? TransferStatus::Cancelled : TransferStatus::Error;
            out.error = cancelled ? std::string(kTransferCancelled)
                                  : "Write error: " + r.error().error.text;
        }
    }
    if (out.status != TransferStatus::Done) out.error = writer->stopped(std::move(out.error));
    if (out.status == TransferStatus::Cancelled) writer->hurry();
    writer.reset();  // not committed: the temporary file goes, the target stays as it was
    reg.reset();
    if (out.status != TransferStatus::Done) {
        emit(out.status, out.bytes_sent);
        return err(out.error);
    }
    emit(TransferStatus::Done, source.size());
    return transfer_id;
}

Result<void> download_blocking_body(const DownloadJob& job, RemoteFs& remote, EventSink& sink,
                                    const DownloadLimits& limits) {
    const std::string event = transfer_event_name(TransferDirection::Download, job.tab_id);
    TransferProgress base;
    base.direction = TransferDirection::Download;
    base.file_name = display_file_name(remote_name_to_text(job.remote_path), "/");
    base.session_id = job.session_id;
    base.tab_id = job.tab_id;
    base.transfer_id = job.transfer_id;
    DownloadProgressReporter reporter(
        std::move(base), [&](const std::string& payload) { sink.emit(event, payload); });
    DownloadRequest req{remote,
                        job.remote_path,
                        job.local_path,
                        job.cancel,
                        [&](const DownloadReport& r) { reporter.report(r); },
                        limits};
    auto result = run_sftp_download(req);
    if (!result) reporter.finish_failed(result.error());
    return result;
}

}  // namespace kd
