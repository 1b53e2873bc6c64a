#pragma once

// One tab's terminal output on its way to the page as raw bytes, without GTK: the bytes the
// back end wrote and the page has not read yet, and the bytes the page has not acknowledged
// yet (handed to its terminal or dropped by an interrupt). The latter is what holds the shell
// back. Thread-safe: the shell's reactor writes, the GTK main thread reads and acknowledges.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd {

class OutputStream {
  public:
    // An event to send once every byte written before it has been acknowledged.
    using Event = std::pair<std::string, std::string>;  // name, payload JSON

    // Returns true when the reader may have been waiting for this (nothing was readable before).
    bool write(std::string_view bytes);
    // Takes up to `cap` unread bytes, never past a mark; empty when nothing is readable (yet).
    std::string read(std::size_t cap);
    // The same for a page that is to hold at most `window` bytes read and not acknowledged: while
    // it holds any, the next piece waits until it fits whole, so a page that is behind gets few
    // large pieces and never more than it can draw soon. Bytes before a mark are not held back:
    // the page drops most of them unseen.
    std::string read(std::size_t cap, std::size_t window);
    // Whether read(cap, window) would give bytes now.
    bool sendable(std::size_t cap, std::size_t window) const;
    bool readable() const;

    // A mark after the bytes written so far (where the shell took an interrupt key). Returns true
    // when the reader is to be woken for it.
    bool mark();
    // True, once, when everything before the next mark has been read.
    bool take_mark();

    // The stream starts closed, so bytes sent before it on the other path arrive first. Returns
    // true when something became readable.
    bool open();

    // Lowers the unacknowledged bytes by `n` (never below zero; a page cannot acknowledge more
    // than it got). Returns the events that were waiting for it, in order.
    std::vector<Event> acknowledge(std::size_t n);
    std::size_t unacknowledged() const;

    // Holds `event` back until every byte written so far is acknowledged; false when nothing is
    // outstanding and it may go at once.
    bool defer(Event event);

    struct Leftover {
        std::string unread;  // written, never read: still owed to the page
        std::vector<Event> events;
    };
    // The stream is gone: what it still owes. Later writes are refused.
    Leftover end();
    bool ended() const;

  private:
    // Bytes read since the start.
    std::size_t taken_locked() const;
    // How many bytes a read may take now; `window` 0 means no window.
    std::size_t next_piece_locked(std::size_t cap, std::size_t window) const;
    std::string take_locked(std::size_t n);

    mutable std::mutex mu_;
    std::string buffer_;
    std::size_t read_at_ = 0;
    std::deque<std::size_t> marks_;  // as counts of bytes written since the start
    std::size_t written_ = 0;
    std::size_t unacked_ = 0;
    std::size_t free_to_ = 0;  // bytes read before a mark, as a count since the start
    bool open_ = false;
    bool ended_ = false;
    std::vector<Event> deferred_;
};

}  // namespace kd
