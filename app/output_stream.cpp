/*
 * Holds written, unread bytes in one buffer plus totals since the start (written_, unacked_,
 * free_to_), from which the read and acknowledged totals follow, all under one mutex. write
 * appends and says whether to wake the reader. read and sendable ask next_piece_locked how much
 * may go, bounded by cap, the first pending mark and the window. acknowledge lowers unacked_ and
 * hands back deferred events once it reaches zero. Nothing is read before open, and nothing after
 * end.
 */
#include "output_stream.hpp"

#include <algorithm>

namespace kd {

bool OutputStream::write(std::string_view bytes) {
    std::lock_guard lk(mu_);
    if (ended_ || bytes.empty()) return false;
    // Marks are left out here, so a wake is asked for only when the first unread byte arrives on
    // an open stream.
    bool was_readable = open_ && read_at_ < buffer_.size();
    // Compact instead of growing: the back end stops writing once the window is full, so the
    // buffer stays near that size.
    if (read_at_ > 0 && read_at_ * 2 >= buffer_.size()) {
        // Example: 100 bytes with read_at_ 60 keep the last 40, and reading goes on from 0.
        buffer_.erase(0, read_at_);
        read_at_ = 0;
    }
    buffer_.append(bytes);
    written_ += bytes.size();
    unacked_ += bytes.size();
    return open_ && !was_readable;
}

std::string OutputStream::read(std::size_t cap) { return read(cap, 0); }

std::string OutputStream::read(std::size_t cap, std::size_t window) {
    std::lock_guard lk(mu_);
    bool before_mark = !marks_.empty();
    std::string out = take_locked(next_piece_locked(cap, window));
    // A read taken while a mark waits moves free_to_ to the new read total, so those bytes never
    // count against the window.
    if (before_mark) free_to_ = taken_locked();
    return out;
}

bool OutputStream::sendable(std::size_t cap, std::size_t window) const {
    std::lock_guard lk(mu_);
    return next_piece_locked(cap, window) > 0;
}

std::size_t OutputStream::next_piece_locked(std::size_t cap, std::size_t window) const {
    if (!open_ || ended_) return 0;
    std::size_t unread = buffer_.size() - read_at_;
    std::size_t n = std::min(cap, unread);
    // While a mark is pending the window does not apply, and a piece stops exactly at the first
    // mark.
    if (!marks_.empty()) return std::min(n, marks_.front() - taken_locked());
    // Acknowledgements come in the order of the bytes; those sent freely before a mark do not
    // hold back the answer after it.
    std::size_t taken = taken_locked();
    std::size_t counted_from = std::max(written_ - unacked_, free_to_);
    std::size_t held = taken > counted_from ? taken - counted_from : 0;
    if (window == 0 || held == 0) return n;
    // written_ - unacked_ is the acknowledged total. Example: window 64 with 40 held gives room
    // 24, so a 30-byte piece waits and a 20-byte one goes.
    std::size_t room = window > held ? window - held : 0;
    return room >= n ? n : 0;
}

std::string OutputStream::take_locked(std::size_t n) {
    if (n == 0) return {};
    std::string out = buffer_.substr(read_at_, n);
    read_at_ += n;
    if (read_at_ == buffer_.size()) {
        buffer_.clear();
        read_at_ = 0;
    }
    return out;
}

std::size_t OutputStream::taken_locked() const { return written_ - (buffer_.size() - read_at_); }

bool OutputStream::readable() const {
    std::lock_guard lk(mu_);
    // A pending mark counts as readable, so the reader comes back to call take_mark even when no
    // bytes are left.
    return open_ && !ended_ && (read_at_ < buffer_.size() || !marks_.empty());
}

bool OutputStream::mark() {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    marks_.push_back(written_);
    return open_;
}

bool OutputStream::take_mark() {
    std::lock_guard lk(mu_);
    if (!open_ || ended_ || marks_.empty() || marks_.front() != taken_locked()) return false;
    marks_.pop_front();
    return true;
}

bool OutputStream::open() {
    std::lock_guard lk(mu_);
    open_ = true;
    return !ended_ && (read_at_ < buffer_.size() || !marks_.empty());
}

std::vector<OutputStream::Event> OutputStream::acknowledge(std::size_t n) {
    std::lock_guard lk(mu_);
    unacked_ -= std::min(unacked_, n);
    // Deferred events go out together, and only once nothing stays unacknowledged.
    if (unacked_ > 0) return {};
    return std::exchange(deferred_, {});
}

std::size_t OutputStream::unacknowledged() const {
    std::lock_guard lk(mu_);
    return unacked_;
}

bool OutputStream::defer(Event event) {
    std::lock_guard lk(mu_);
    if (ended_ || (unacked_ == 0 && deferred_.empty())) return false;
    deferred_.push_back(std::move(event));
    return true;
}

OutputStream::Leftover OutputStream::end() {
    std::lock_guard lk(mu_);
    Leftover left{buffer_.substr(read_at_), std::exchange(deferred_, {})};
    ended_ = true;
    buffer_.clear();
    marks_.clear();
    read_at_ = 0;
    unacked_ = 0;
    return left;
}

bool OutputStream::ended() const {
    std::lock_guard lk(mu_);
    return ended_;
}

}  // namespace kd
