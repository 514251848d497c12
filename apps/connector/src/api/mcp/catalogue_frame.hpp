// The frame most catalogue tools share: the argument type read, one service
// operation run on the pool for blocking work with the call's API state,
// and its reply turned into the tool result. The operation gets copies, so
// a call the client drops still runs to its end.
#pragma once

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/tool_frame.hpp"

namespace kelm::api::mcp {

// `service(args, state)` answers an ApiReply.
template <class Args, class Service>
boost::asio::awaitable<ToolOutcome> pooled_service_tool(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context, Service service) {
    return framed_tool<Args>(
        name, std::move(arguments), context,
        [service](Args a, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
            co_return api_reply_to_tool_result(co_await run_blocking(
                ctx, [service, a = std::move(a), state = tool_state(ctx)] { return service(a, state); }));
        });
}

}  // namespace kelm::api::mcp
