#include "ha/lease_clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::ha {
namespace {

namespace asio = boost::asio;

class SteadyLeaseClock final : public LeaseClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    asio::awaitable<void> sleep_until(time_point due) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, due);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<LeaseClock> steady_lease_clock() { return std::make_shared<SteadyLeaseClock>(); }

}  // namespace kelm::ha
