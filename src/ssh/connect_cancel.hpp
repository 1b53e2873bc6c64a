#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "core/unique_fd.hpp"

namespace kd {

// The cancel of one connect, from the moment the command is received until it answers. The
// connect's waits watch it: a poll takes `fd()`, which turns readable at the cancel, and a
// wait on a condition registers a hook that wakes it.
class ConnectCancel {
  public:
    ConnectCancel();
    ConnectCancel(const ConnectCancel&) = delete;
    ConnectCancel& operator=(const ConnectCancel&) = delete;

    void cancel();
    bool cancelled() const;
    // Readable once cancelled; -1 when no descriptor could be had (the waits then see the
    // cancel at their next turn).
    int fd() const { return fd_.get(); }

    // Runs `fn` at the cancel (at once when it has come) until the hook is dropped; once the
    // hook is gone `fn` is not running and never runs.
    class Hook {
      public:
        Hook() = default;
        Hook(Hook&& o) noexcept : owner_(o.owner_), it_(o.it_) { o.owner_ = nullptr; }
        Hook& operator=(Hook&&) = delete;
        ~Hook();

      private:
        friend class ConnectCancel;
        Hook(const ConnectCancel* owner, std::list<std::function<void()>>::iterator it)
            : owner_(owner), it_(it) {}
        const ConnectCancel* owner_ = nullptr;
        std::list<std::function<void()>>::iterator it_;
    };
    [[nodiscard]] Hook on_cancel(std::function<void()> fn) const;

    // Where the connect stands among the calls the tab's manager received (0: not counted).
    std::uint64_t received_as = 0;
    // When the connect was received: an answer about a server's key given after it holds for
    // it.
    const std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();

  private:
    mutable std::mutex mu_;
    bool cancelled_ = false;
    UniqueFd fd_;
    mutable std::list<std::function<void()>> hooks_;
};

}  // namespace kd
