// The app definition tools over the apps routes' own operations, so checks,
// revision guards and audit details cannot differ between the two. Saving
// and publishing write the store's file, so they run on the pool.
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/apps.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using nlohmann::json;

// Unlike upsert and publish below, the listing runs directly in the coroutine with no
// `run_blocking`, so whatever `list` does holds up the executor's thread meanwhile. The principal
// goes along here, while `tool_get_app` hands over no caller.
asio::awaitable<ToolOutcome> tool_list_apps(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<NoArgs>(name, std::move(arguments), context,
                               [](NoArgs, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
                                   co_return api_reply_to_tool_result(
                                       routes::AppsApi::list(tool_state(ctx), ctx.principal));
                               });
}

asio::awaitable<ToolOutcome> tool_get_app(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<AppIdArgs>(name, std::move(arguments), context,
                                  [](AppIdArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
                                      co_return api_reply_to_tool_result(routes::AppsApi::get(tool_state(ctx), a.id));
                                  });
}

// The app's own `id` stands where the route has its path id.
asio::awaitable<ToolOutcome> tool_upsert_app(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<UpsertAppArgs>(
        name, std::move(arguments), context, [](UpsertAppArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // For an `app` that is not an object the iterator is simply `end()`, and the next
            // check repeats `is_object` first, so the iterator is dereferenced only when it points
            // at a real member.
            const auto id = a.app.is_object() ? a.app.find("id") : a.app.end();
            if (!a.app.is_object() || id == a.app.end() || !id->is_string())
                co_return ToolOutcome::error(tool_error_json(std::string_view("`app.id` is required")));
            // The init captures run in the order written, and that order matters: `id` is an
            // iterator into `a.app`, so the string has to be copied out before `app` is moved
            // away. `mutable` lets the body move `app` on; without it the captured value would be
            // const and `std::move` would copy. Since the id comes from the app itself, the two
            // arguments of `upsert` cannot disagree.
            auto work = [state = tool_state(ctx), id = id->get<std::string>(), app = std::move(a.app), if_rev = a.if_rev,
                         caller = ctx.principal, audit = ctx.audit_note]() mutable {
                return routes::AppsApi::upsert(state, id, std::move(app), if_rev, caller, audit.get());
            };
            co_return api_reply_to_tool_result(co_await run_blocking(ctx, std::move(work)));
        });
}

asio::awaitable<ToolOutcome> tool_publish_app(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<AppIdArgs>(
        name, std::move(arguments), context, [](AppIdArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // The work owns copies of the state, caller and audit note, so it does not reach back
            // into `ctx` from another thread. `publish` gets the id as a const string, so no
            // `mutable` is needed here.
            auto work = [state = tool_state(ctx), id = std::move(a.id), caller = ctx.principal,
                         audit = ctx.audit_note] { return routes::AppsApi::publish(state, id, caller, audit.get()); };
            co_return api_reply_to_tool_result(co_await run_blocking(ctx, std::move(work)));
        });
}

}  // namespace kelm::api::mcp
