// The common frame of the operations tools: read the tool's argument type,
// call one service operation, and turn its reply into the tool result. Also
// the ways a handler leaves its task for work that blocks, that waits on a
// peer or that runs on the engine's runtime.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"
#include "core/blocking_call.hpp"
#include "flow/records/on_pool.hpp"

namespace kelm::api::mcp {

// The API state of the call; an empty state when the endpoint has none, so
// the services answer their own "not running" replies.
inline ApiState tool_state(const ToolContext& context) {
    if (context.shared && context.shared->state) return context.shared->state;
    return std::make_shared<ApiStateData>();
}

// `work()` on the pool for blocking work, or in place when the endpoint
// names no pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const ToolContext& context, F work) {
    if (context.shared && context.shared->blocking)
        co_return co_await pipeline::records::on_pool(*context.shared->blocking, std::move(work));
    co_return work();
}

// `work()` on the pool for calls that wait on a peer (a catalogue fetch),
// never on the pool credential checks and SQLite work share; as
// `run_blocking` when the service has no such pool (tests, or ended at
// shutdown). The pool is held while the call waits, so that its end at
// shutdown waits for the call.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_peer_pool(const ToolContext& context, F work) {
    if (context.shared && context.shared->state)
        if (const auto pool = context.shared->state->peer_calls.lock())
            co_return co_await core::call_blocking_cancellable(*pool, std::move(work));
    co_return co_await run_blocking(context, std::move(work));
}

// As `run_on_peer_pool`, but the client's leaving does not end the wait:
// for calls that change the service (a package install goes on whatever
// the wait does), so that the call answers, and is audited, as it ended.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_peer_pool_to_end(const ToolContext& context, F work) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::co_spawn(
        executor, run_on_peer_pool(context, std::move(work)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// As `run_on`, but the client's leaving does not reach `operation`: for
// calls that change something outside (a label printed), which then end,
// and are audited, as they ended.
template <class T>
boost::asio::awaitable<T> run_on_to_end(const boost::asio::any_io_executor& executor,
                                        boost::asio::awaitable<T> operation) {
    co_return co_await boost::asio::co_spawn(
        executor, std::move(operation),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Awaits `operation` where `executor` runs it; the call's cancellation
// reaches it.
template <class T>
boost::asio::awaitable<T> run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation) {
    co_return co_await boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_awaitable);
}

// A JSON text a service wrote, with its status, as an API reply; a text that
// does not parse is kept as a string.
ApiReply reply_of_text(int status, std::string_view text);

// The frame: `Args` read with the tool's name, else the argument message;
// then `call(args, context)`, an awaitable of the tool's outcome.
template <class Args, class Call>
boost::asio::awaitable<ToolOutcome> framed_tool(std::string_view name, ArgEntries arguments, ToolContext& context,
                                                Call call) {
    auto args = read_args<Args>(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return co_await call(std::move(*args), context);
}

}  // namespace kelm::api::mcp
