// Running an API operation on the flow engine's runtime, where the engine's
// coroutines belong: the routes answer through their reply function, the MCP
// tools await the reply. Without an engine, the executor's 503 at once.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::routes {

// `make_work()` yields the operation's awaitable; what it captures must
// outlive the reply.
template <class MakeWork>
void run_on_engine(RouteCall& call, ReplyFn done, MakeWork make_work) {
    auto engine = require_executor(call.state);
    if (!engine) return done(to_response(engine.error()));
    boost::asio::co_spawn((*engine)->runtime(), make_work(),
                          [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
                              if (failed) return done(to_response(iam_error(500, "internal error")));
                              done(to_response(reply));
                          });
}

template <class MakeWork>
boost::asio::awaitable<ApiReply> await_on_engine(const ApiState& state, MakeWork make_work) {
    auto engine = require_executor(state);
    if (!engine) co_return std::move(engine.error());
    co_return co_await boost::asio::co_spawn((*engine)->runtime(), make_work(), boost::asio::use_awaitable);
}

}  // namespace kelm::api::routes
