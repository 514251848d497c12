// Blocking work a route starts on the service's runtime (SQLite, files):
// run on the pool for blocking work, so that a slow store holds none of the
// runtime's threads, which run timers, cron and every other route.
#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "flow/records/on_pool.hpp"

namespace kelm::api::routes {

// `work()` on the pool for blocking work, or in place where the state names no pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(const ApiState& state, F work) {
    if (state && state->blocking) co_return co_await pipeline::records::on_pool(state->blocking, std::move(work));
    co_return work();
}

}  // namespace kelm::api::routes
