// The Asio timer loop that fires a Scheduler's due jobs.
#include "scheduler/scheduler_driver.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelm::scheduler {

struct SchedulerDriver::Impl : std::enable_shared_from_this<Impl> {
    Impl(boost::asio::io_context& io, std::shared_ptr<Scheduler> s, std::chrono::milliseconds max)
        : io(io), timer(io), scheduler(std::move(s)), max_sleep(max) {}

    boost::asio::io_context& io;
    boost::asio::steady_timer timer;
    std::shared_ptr<Scheduler> scheduler;
    std::chrono::milliseconds max_sleep;
    std::mutex mu;
    bool running = false;
    // Held across a tick, so that stop() waits out one that read `running`
    // before it: no job fires after stop() returns.
    std::mutex firing;
    // The thread a tick runs on, so that a job stopping the driver does not
    // wait on its own tick.
    std::atomic<std::thread::id> ticking{};

    void arm() {
        std::lock_guard lock(mu);
        if (!running) return;
        auto sleep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(max_sleep);
        if (auto next = scheduler->next_wakeup()) {
            auto until = *next - scheduler->now();
            sleep = std::clamp(std::chrono::duration_cast<std::chrono::steady_clock::duration>(until),
                               std::chrono::steady_clock::duration::zero(), sleep);
        }
        timer.expires_after(sleep);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self) return;
            {
                std::unique_lock firing(self->firing);
                {
                    std::lock_guard running_lock(self->mu);
                    if (!self->running) return;
                }
                self->ticking = std::this_thread::get_id();
                self->scheduler->tick(self->scheduler->now());
                self->ticking = std::thread::id();
            }
            self->arm();
        });
    }
};

SchedulerDriver::SchedulerDriver(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                                 std::chrono::milliseconds max_sleep)
    : impl_(std::make_shared<Impl>(io, std::move(scheduler), max_sleep)) {}

SchedulerDriver::~SchedulerDriver() {
    stop();
}

void SchedulerDriver::start() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->running) return;
        impl_->running = true;
    }
    // A job added with an earlier fire time than the armed one re-arms the
    // timer on the event loop.
    impl_->scheduler->set_on_change([weak = std::weak_ptr<Impl>(impl_)] {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->io, [weak] {
            if (auto s = weak.lock()) s->arm();
        });
    });
    impl_->arm();
}

void SchedulerDriver::stop() {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->running) return;
        impl_->running = false;
        impl_->timer.cancel();
    }
    if (impl_->ticking.load() != std::this_thread::get_id()) std::lock_guard tick_ended(impl_->firing);
    impl_->scheduler->set_on_change({});
}

}  // namespace kelm::scheduler
