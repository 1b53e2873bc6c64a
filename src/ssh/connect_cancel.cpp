/*
 * Implements a one-shot cancel. The first cancel() sets the flag, signals the eventfd and runs
 * each registered hook under the mutex. on_cancel runs a hook at once when the cancel has already
 * come. Dropping a Hook unlinks it under that same mutex.
 */
#include "ssh/connect_cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kd {

// When eventfd fails, fd_ holds -1, and cancel() then skips the write.
ConnectCancel::ConnectCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ConnectCancel::cancel() {
    std::lock_guard lk(mu_);
    // Later calls return here, so hooks run at most once from cancel().
    if (cancelled_) return;
    cancelled_ = true;
    if (fd_) {
        // Never read back: the descriptor stays readable for every later poll.
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
    }
    for (auto& fn : hooks_) fn();
}

bool ConnectCancel::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

ConnectCancel::Hook ConnectCancel::on_cancel(std::function<void()> fn) const {
    std::lock_guard lk(mu_);
    if (cancelled_) fn();
    hooks_.push_back(std::move(fn));
    return Hook(this, std::prev(hooks_.end()));
}

ConnectCancel::Hook::~Hook() {
    if (!owner_) return;
    std::lock_guard lk(owner_->mu_);
    owner_->hooks_.erase(it_);
}

}  // namespace kd
