// The push dead-letter tools over the services of GET /api/push/dead and
// POST /api/push/dead/replay, on the pool for blocking work.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/push_client.hpp"
#include "sinks/push_client/push_client.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::DeadLetterApi;

namespace {

std::shared_ptr<sinks::push_client::PushClient> push_client_of(const ToolContext& context) {
    const ApiState state = tool_state(context);
    std::shared_lock lock(state->lock);
    return state->push;
}

ToolOutcome no_push_client() {
    return api_reply_to_tool_result(iam_error(503, "the push client is not running yet"));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_push_dead_letters(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<PushDeadArgs>(
        name, std::move(arguments), context, [](PushDeadArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            auto client = push_client_of(ctx);
            if (!client) co_return no_push_client();
            std::optional<std::uint64_t> limit;
            std::optional<std::uint64_t> offset;
            if (a.limit) limit = a.limit->value;
            if (a.offset) offset = a.offset->value;
            // The caller's role: a viewer sees the payloads masked, as on the route.
            const http::Response listed =
                co_await run_blocking(ctx, [client = std::move(client), limit, offset, role = ctx.principal.role] {
                    return DeadLetterApi::list(*client, limit, offset, role);
                });
            co_return api_reply_to_tool_result(reply_of_text(listed.status, listed.body));
        });
}

asio::awaitable<ToolOutcome> tool_replay_push_dead(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ReplayArgs>(
        name, std::move(arguments), context, [](ReplayArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            auto client = push_client_of(ctx);
            if (!client) co_return no_push_client();
            // The body the route would receive: the list unchanged, or null.
            const nlohmann::json ids = a.ids ? nlohmann::json(*a.ids) : nlohmann::json(nullptr);
            std::string body = nlohmann::json{{"ids", ids}}.dump();
            co_return api_reply_to_tool_result(co_await run_blocking(
                ctx,
                [client = std::move(client), body = std::move(body)] { return DeadLetterApi::replay(*client, body); }));
        });
}

}  // namespace kelm::api::mcp
