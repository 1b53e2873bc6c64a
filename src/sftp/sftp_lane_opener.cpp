#include "sftp/sftp_lane_opener.hpp"

#include <system_error>

namespace kd {

namespace {

bool same_file(const SftpAttrs& a, const SftpAttrs& b) {
    return a.size && a.size == b.size && a.permissions == b.permissions && a.uid == b.uid &&
           a.gid == b.gid && a.mtime == b.mtime;
}

}  // namespace

SftpLaneOpener::SftpLaneOpener(SftpClient& c, SftpHandle first, std::string path)
    : c_(c), first_(std::move(first)) {
    try {
        thread_ = std::thread([this, p = std::move(path)]() mutable { run(std::move(p)); });
    } catch (const std::system_error&) {
        // No thread: the file is read over the first channel alone.
    }
}

SftpLaneOpener::~SftpLaneOpener() {
    std::shared_ptr<SftpClient> opening;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        opening = opening_;
    }
    // Fails the open's requests at once instead of waiting for their time-outs.
    if (opening) opening->close();
    if (thread_.joinable()) thread_.join();
    if (ready_) ready_->client->close();
}

std::optional<SftpLaneOpener::Lane> SftpLaneOpener::take() {
    if (!has_ready_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lk(mu_);
    has_ready_.store(false, std::memory_order_relaxed);
    auto lane = std::move(ready_);
    ready_.reset();
    return lane;
}

void SftpLaneOpener::give_up(const std::shared_ptr<SftpClient>& lane) {
    {
        std::lock_guard lk(mu_);
        opening_.reset();
    }
    if (lane) lane->close();
}

void SftpLaneOpener::run(std::string path) {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
    }
    // Held where the destructor can close it from the moment it exists: the server may take
    // its time to open the channel, and a cancelled download must not wait for it.
    auto lane = c_.open_read_lane([this](const std::shared_ptr<SftpClient>& l) {
        std::lock_guard lk(mu_);
        if (stopped_) return false;
        opening_ = l;
        return true;
    });
    if (!lane) return give_up(nullptr);
    {
        std::lock_guard lk(mu_);
        if (stopped_) {
            opening_.reset();
            lane->close();
            return;
        }
    }
    auto h = lane->open(path, sftp_open::READ);
    if (!h) return give_up(lane);
    auto a = c_.fstat(first_);
    auto b = lane->fstat(*h);
    if (!a || !b || !same_file(*a, *b)) return give_up(lane);
    {
        std::lock_guard lk(mu_);
        opening_.reset();
        if (!stopped_) {
            ready_ = Lane{std::move(lane), std::move(*h)};
            has_ready_.store(true, std::memory_order_release);
            return;
        }
    }
    lane->close();
}

}  // namespace kd
