#include "flow/node_env/async_semaphore.hpp"

#include <algorithm>
#include <cassert>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kelm::pipeline::node_env {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

struct SemaphoreWaiter {
    explicit SemaphoreWaiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
    // Told once when the waiter is granted a permit; safe to send from any thread.
    Signal signal;
    bool granted = false;  // under the state's mutex
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
    explicit SemaphoreState(std::uint64_t permits) : available(permits) {}

    std::mutex mutex;
    std::uint64_t available;
    std::list<std::shared_ptr<SemaphoreWaiter>> waiters;

    SemaphorePermit permit() { return SemaphorePermit(shared_from_this()); }

    // A permit without waiting, when nobody waits before the caller.
    std::optional<SemaphorePermit> try_take() {
        std::lock_guard lock(mutex);
        if (available == 0 || !waiters.empty()) return std::nullopt;
        --available;
        return permit();
    }

    void release() {
        std::shared_ptr<SemaphoreWaiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                ++available;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        next->signal.try_send(boost::system::error_code{});
    }
};

}  // namespace detail

namespace {

// One waiter's place in the queue, owned by its waiting coroutine. However
// that coroutine ends (served, cancelled, or destroyed unrun with its
// context), the place is given up and a grant it did not claim is returned.
class QueueTicket {
public:
    QueueTicket(std::shared_ptr<detail::SemaphoreState> state, const asio::any_io_executor& executor)
        : state_(std::move(state)), waiter_(std::make_shared<detail::SemaphoreWaiter>(executor)) {
        std::lock_guard lock(state_->mutex);
        state_->waiters.push_back(waiter_);
    }
    QueueTicket(const QueueTicket&) = delete;
    QueueTicket& operator=(const QueueTicket&) = delete;
    ~QueueTicket() {
        bool give_back = false;
        {
            std::lock_guard lock(state_->mutex);
            if (waiter_->granted) {
                give_back = !claimed_;
            } else {
                state_->waiters.remove(waiter_);
            }
        }
        if (give_back) state_->release();
    }

    Signal& signal() { return waiter_->signal; }

    // The granted permit, or an empty one when none was granted.
    SemaphorePermit claim() {
        std::lock_guard lock(state_->mutex);
        if (!waiter_->granted || claimed_) return {};
        claimed_ = true;
        return state_->permit();
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::shared_ptr<detail::SemaphoreWaiter> waiter_;
    bool claimed_ = false;
};

}  // namespace

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    reset();
}

void SemaphorePermit::reset() {
    if (auto state = std::move(state_)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::uint64_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {
    assert(permits <= kMaxPermits);
}

asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire() const {
    std::optional<SemaphorePermit> taken = state_->try_take();
    if (taken) co_return std::move(*taken);
    QueueTicket ticket(state_, co_await asio::this_coro::executor);
    // A cancelled receive returns early with an error; claim then finds no grant.
    (void)co_await ticket.signal().async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ticket.claim();
}

std::uint64_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

std::shared_ptr<const AsyncSemaphore> NamedTurns::turn(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = turns_[name];
    auto turn = slot.lock();
    if (!turn) {
        turn = std::make_shared<const AsyncSemaphore>(1);
        slot = turn;
    }
    return turn;
}

}  // namespace kelm::pipeline::node_env
