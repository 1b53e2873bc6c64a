/*
 * Resolves host names for connects with getaddrinfo on detached threads, one look-up per name at a
 * time and at most a fixed number running. resolve first tries the name as a numeric address;
 * otherwise it joins the Lookup held for that name in Shared, or queues a new one, and waits on
 * the shared condition variable until the look-up is done, the connect is cancelled or its
 * deadline passes. A finishing thread stores its result, removes the Lookup from the map so a
 * later ask starts afresh, starts queued look-ups and wakes every waiter.
 */
#include "ssh/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kd {

namespace {

// One look-up of a name, from the first connect that needs it until it has ended.
struct Lookup {
    std::string name;
    // The resolve calls now waiting on this look-up; a queued one with none left is dropped before
    // it starts.
    std::size_t waiters = 0;
    bool started = false;
    // When it got a thread; resolve uses it to tell time spent in the queue from time spent
    // resolving.
    std::chrono::steady_clock::time_point started_at;
    bool done = false;
    int rc = 0;
    std::string failed;  // no thread could be made for it
    std::vector<ResolvedAddress> addresses;
};

std::vector<ResolvedAddress> addresses_of(const addrinfo* list) {
    std::vector<ResolvedAddress> out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ResolvedAddress r;
        std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
        r.len = a->ai_addrlen;
        r.family = a->ai_family;
        r.socktype = a->ai_socktype;
        r.protocol = a->ai_protocol;
        out.push_back(r);
    }
    return out;
}

// The list is taken by value: the Lookup's own addresses carry no port, since getaddrinfo is asked
// with no service, so connects to one name on different ports share one look-up and each gets its
// port set here in network order.
std::vector<ResolvedAddress> with_port(std::vector<ResolvedAddress> list, std::uint16_t port) {
    for (auto& a : list) {
        if (a.family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
    }
    return list;
}

addrinfo stream_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

}  // namespace

struct NameLookups::Shared {
    explicit Shared(std::size_t max) : max_running(max) {}

    const std::size_t max_running;
    std::mutex mu;
    std::condition_variable cv;
    // Running or waiting to run, by name.
    std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups;
    std::deque<std::shared_ptr<Lookup>> queue;
    std::size_t running = 0;

    // Under `mu`: starts what waits while there is room. A look-up nobody waits for any more
    // is dropped before it starts.
    static void start_queued(const std::shared_ptr<Shared>& self) {
        while (self->running < self->max_running && !self->queue.empty()) {
            auto next = std::move(self->queue.front());
            self->queue.pop_front();
            if (next->waiters == 0) {
                self->forget(next);
                continue;
            }
            start(self, next);
        }
    }

    static void start(const std::shared_ptr<Shared>& self, const std::shared_ptr<Lookup>& l) {
        l->started = true;
        l->started_at = std::chrono::steady_clock::now();
        try {
            // The thread holds Shared and the Lookup by shared_ptr, so both outlive the
            // NameLookups; `running` counts it only once the thread exists.
            std::thread([self, l] { run(self, l); }).detach();
            ++self->running;
        } catch (const std::system_error& e) {
            // With no thread, the look-up ends at once as failed and leaves the map, so the next
            // ask for the name tries anew.
            l->failed = e.what();
            l->done = true;
            self->forget(l);
            // Its waiters may be other connects than the one that started it.
            self->cv.notify_all();
        }
    }

    static void run(const std::shared_ptr<Shared>& self, const std::shared_ptr<Lookup>& l) {
        const addrinfo hints = stream_hints(0);
        addrinfo* list = nullptr;
        // The blocking call runs without the lock; only storing the result takes it.
        const int rc = getaddrinfo(l->name.c_str(), nullptr, &hints, &list);
        auto found = addresses_of(rc == 0 ? list : nullptr);
        if (list) freeaddrinfo(list);
        std::lock_guard lk(self->mu);
        l->rc = rc;
        l->addresses = std::move(found);
        l->done = true;
        --self->running;
        self->forget(l);
        start_queued(self);
        self->cv.notify_all();
    }

    void forget(const std::shared_ptr<Lookup>& l) {
        // Erases only when the map still holds this very Lookup: once one was forgotten, a new ask
        // for the same name may have put another in its place, which must stay.
        if (auto it = lookups.find(l->name); it != lookups.end() && it->second == l)
            lookups.erase(it);
    }
};

// A bound of zero becomes one, so queued look-ups can always start.
NameLookups::NameLookups(std::size_t max_running)
    : shared_(std::make_shared<Shared>(std::max<std::size_t>(max_running, 1))) {}

Resolved NameLookups::resolve(const std::string& host, std::uint16_t port,
                              std::chrono::steady_clock::time_point deadline,
                              const ConnectCancel& cancel) {
    Resolved out;
    {
        const addrinfo hints = stream_hints(AI_NUMERICHOST);
        addrinfo* list = nullptr;
        // AI_NUMERICHOST makes getaddrinfo only parse the text, so a literal address returns at
        // once with no queue and no cancel hook.
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            out.addresses = with_port(addresses_of(list), port);
            freeaddrinfo(list);
            return out;
        }
    }
    // Set under `mu` by the cancel's hook, which is registered outside it (the cancel runs
    // its hooks under its own lock).
    auto cancelled = std::make_shared<bool>(false);
    auto hook = cancel.on_cancel([s = shared_, cancelled] {
        std::lock_guard lk(s->mu);
        *cancelled = true;
        s->cv.notify_all();
    });
    const auto asked = std::chrono::steady_clock::now();
    std::unique_lock lk(shared_->mu);
    // operator[] leaves an empty slot for a name not yet asked about; a Lookup already there,
    // queued or running, is joined instead.
    auto& slot = shared_->lookups[host];
    if (!slot) {
        slot = std::make_shared<Lookup>();
        slot->name = host;
        shared_->queue.push_back(slot);
    }
    const auto lookup = slot;
    ++lookup->waiters;
    Shared::start_queued(shared_);
    shared_->cv.wait_until(lk, deadline, [&] { return lookup->done || *cancelled; });
    --lookup->waiters;
    if (!lookup->done) {
        // The last waiter on a look-up not yet started takes it out of the queue and the map so it
        // never runs; one already running keeps going.
        if (lookup->waiters == 0 && !lookup->started) {
            std::erase(shared_->queue, lookup);
            shared_->forget(lookup);
        }
        out.cancelled = *cancelled;
        out.timed_out = !*cancelled;
        const auto now = std::chrono::steady_clock::now();
        const auto place_at = lookup->started ? std::max(lookup->started_at, asked) : now;
        // Time before the look-up got a place, counted from this ask, is set against the time
        // since: asked at 0 s, started at 7 s, timed out at 10 s gives 7 > 3, so true. Joining one
        // already running puts place_at at the ask, so it is false.
        out.waited_for_others = out.timed_out && place_at - asked > now - place_at;
        return out;
    }
    if (!lookup->failed.empty())
        out.error = "Failed to resolve hostname " + host + " (" + lookup->failed + ")";
    else if (lookup->rc != 0)
        out.error = "Failed to resolve hostname " + host + " (" + gai_strerror(lookup->rc) + ")";
    else
        out.addresses = with_port(lookup->addresses, port);
    return out;
}

}  // namespace kd
