/*
 * Carries one sink outcome from the thread that produces it to the coroutine that awaits it.
 * complete() puts it into a channel with room for one, so an answer given before wait() starts is
 * kept; wait() races that channel against a timer and returns whichever finishes first.
 */
#include "sinks/outcome_channel.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/steady_after.hpp"

namespace kelm::sinks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// try_send does not block; while an answer sits unread, a second one finds no room and is dropped.
void OutcomeChannel::complete(SinkOutcome outcome) {
    channel_.try_send(boost::system::error_code{}, std::move(outcome));
}

asio::awaitable<SinkOutcome> OutcomeChannel::wait(std::chrono::milliseconds timeout, std::string_view name) {
    // A deadline, not a span: the clock counts finer than milliseconds, and a
    // long timeout would wrap where it is converted.
    asio::steady_timer timer(co_await asio::this_coro::executor, core::steady_after(timeout));
    boost::system::error_code ec;
    // The loser is cancelled.
    auto first = co_await (channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
    if (first.index() == 0 && !ec) co_return std::get<0>(std::move(first));
    co_return SinkOutcome{std::string(name), "timeout",
                          fmt::format("{} sink timed out after {}ms", name, timeout.count())};
}

}  // namespace kelm::sinks
