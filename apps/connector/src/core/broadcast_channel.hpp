// A bounded broadcast of shared items: publishing never waits, every
// receiver reads each item published after it subscribed, and a receiver that
// falls more than the buffer behind learns how many items it lost and goes on
// with the oldest one kept. The buffer is bounded by count and, when the
// channel is given a way to weigh its items, by bytes as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace kelm::core {

// The receiver fell behind: `missed` items were dropped before it read them.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
// The channel is gone (shutdown).
struct Closed {
    bool operator==(const Closed&) const = default;
};
// Nothing new yet (non-blocking and bounded reads only).
struct Empty {
    bool operator==(const Empty&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed, Empty>;

namespace broadcast_detail {

template <class T>
struct Slot {
    std::shared_ptr<const T> item;
    std::size_t bytes = 0;  // its weight, taken once as it entered
};

template <class T>
struct Ring {
    Ring(std::size_t cap, std::size_t budget) : capacity(cap), byte_budget(budget) {}
    std::mutex mu;
    std::condition_variable cv;
    const std::size_t capacity;
    const std::size_t byte_budget;
    // Sequence number of items.front(); items hold the latest `capacity`,
    // and no more than `byte_budget` bytes unless the newest alone is over.
    std::uint64_t first_seq = 0;
    std::deque<Slot<T>> items;
    std::size_t bytes = 0;  // the sum of the items' weights
    bool closed = false;
    // Receivers alive: with none, nothing published can ever be read.
    std::size_t receivers = 0;
    // One-shot wake-ups of receivers waiting without a thread, by ticket.
    std::map<std::uint64_t, std::function<void()>> wakers;
    std::uint64_t next_ticket = 0;

    std::uint64_t next_seq() const { return first_seq + items.size(); }

    // Under `mu`: lets go of the items, keeping their sequence numbers used.
    void drop_items() {
        first_seq += items.size();
        items.clear();
        bytes = 0;
    }

    // Under `mu`, after an item or the close arrived.
    void wake_all() {
        auto woken = std::move(wakers);
        wakers.clear();
        for (auto& [ticket, wake] : woken) wake();
    }
};

// Counts one receiver (and its copies) as alive for as long as it lives.
template <class T>
struct Registration {
    explicit Registration(std::shared_ptr<Ring<T>> r) : ring(std::move(r)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        std::lock_guard lock(ring->mu);
        if (--ring->receivers == 0) ring->drop_items();
    }
    std::shared_ptr<Ring<T>> ring;
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Ring<T>> ring) : ring_(std::move(ring)) {
        std::lock_guard lock(ring_->mu);
        next_ = ring_->next_seq();
        ++ring_->receivers;
        registration_ = std::make_shared<broadcast_detail::Registration<T>>(ring_);
    }

    Received<T> try_recv() {
        std::lock_guard lock(ring_->mu);
        return take();
    }

    // Waits at most `limit` for the next item.
    Received<T> recv_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(ring_->mu);
        ring_->cv.wait_for(lock, limit, [&] { return ring_->closed || next_ < ring_->next_seq(); });
        return take();
    }

    // Calls `wake` once, when a read would no longer be Empty (an item, a
    // lag or the close); at once when that is already so. It runs under the
    // channel's lock on the publishing thread, so it may only pass the news
    // on (post to an executor), never use the channel. Lets an asynchronous
    // task wait without a thread or a polling timer.
    std::uint64_t on_ready(std::function<void()> wake) {
        std::lock_guard lock(ring_->mu);
        const std::uint64_t ticket = ring_->next_ticket++;
        if (ring_->closed || next_ < ring_->next_seq()) {
            wake();
        } else {
            ring_->wakers.emplace(ticket, std::move(wake));
        }
        return ticket;
    }

    // Forgets a wake-up not called yet; once this returns it never is.
    void cancel_wake(std::uint64_t ticket) {
        std::lock_guard lock(ring_->mu);
        ring_->wakers.erase(ticket);
    }

private:
    Received<T> take() {
        auto& r = *ring_;
        if (next_ < r.first_seq) {
            const std::uint64_t missed = r.first_seq - next_;
            next_ = r.first_seq;
            return Lagged{missed};
        }
        if (next_ < r.next_seq()) return *r.items[static_cast<std::size_t>(next_++ - r.first_seq)].item;
        if (r.closed) return Closed{};
        return Empty{};
    }

    std::shared_ptr<broadcast_detail::Ring<T>> ring_;
    std::shared_ptr<broadcast_detail::Registration<T>> registration_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastChannel {
public:
    static constexpr std::size_t kDefaultCapacity = 256;
    static constexpr std::size_t kNoByteBudget = std::numeric_limits<std::size_t>::max();
    // The bytes one item holds, as far as the budget counts them.
    using Weigh = std::function<std::size_t(const T&)>;

    explicit BroadcastChannel(std::size_t capacity = kDefaultCapacity)
        : BroadcastChannel(capacity, kNoByteBudget, nullptr) {}
    // Items that may each be large: past `byte_budget` bytes (by `weigh`) the
    // oldest leave as they do past the count, so one slow receiver cannot make
    // the channel hold `capacity` of the largest. The newest item always stays.
    BroadcastChannel(std::size_t capacity, std::size_t byte_budget, Weigh weigh)
        : weigh_(std::move(weigh)),
          ring_(std::make_shared<broadcast_detail::Ring<T>>(capacity == 0 ? 1 : capacity, byte_budget)) {}
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;
    ~BroadcastChannel() { close(); }

    void publish(T value) {
        // Nobody can read it: a receiver reads only what comes after it. Asked
        // before the value is weighed, which walks all of it.
        if (!readable()) return;
        const std::size_t bytes = weigh_ ? weigh_(value) : 0;
        auto item = std::make_shared<const T>(std::move(value));
        {
            std::lock_guard lock(ring_->mu);
            if (ring_->closed || ring_->receivers == 0) return;
            ring_->items.push_back(broadcast_detail::Slot<T>{std::move(item), bytes});
            ring_->bytes += bytes;
            while (ring_->items.size() > ring_->capacity ||
                   (ring_->items.size() > 1 && ring_->bytes > ring_->byte_budget)) {
                ring_->bytes -= ring_->items.front().bytes;
                ring_->items.pop_front();
                ++ring_->first_seq;
            }
            ring_->wake_all();
        }
        ring_->cv.notify_all();
    }

    // Whether an item published now could be read by anyone.
    bool readable() const {
        std::lock_guard lock(ring_->mu);
        return !ring_->closed && ring_->receivers > 0;
    }

    // Receives every item published after this call.
    BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(ring_); }

    void close() {
        {
            std::lock_guard lock(ring_->mu);
            ring_->closed = true;
            ring_->wake_all();
        }
        ring_->cv.notify_all();
    }

private:
    const Weigh weigh_;
    std::shared_ptr<broadcast_detail::Ring<T>> ring_;
};

}  // namespace kelm::core
