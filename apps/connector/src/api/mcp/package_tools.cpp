// Every call reads files or installs, so it runs on a pool; what may fetch
// from the catalogue runs on the pool for calls to peers.
#include "api/mcp/package_tools.hpp"

#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/packages.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::PackagesApi;

// The three tools share one shape: framed_tool hands a typed argument struct to a coroutine, which
// awaits a PackagesApi call on a pool and turns the ApiReply into the outcome. Here the installed
// listing is always built first, and the catalogue is fetched only when asked for.
asio::awaitable<ToolOutcome> tool_list_packages(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ListPackagesArgs>(
        name, std::move(arguments), context, [](ListPackagesArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            const bool with_catalogue = a.catalogue.value_or(false);
            ApiReply reply = co_await run_on_peer_pool(ctx, [with_catalogue] {
                ApiReply listing = PackagesApi::list_installed();
                if (!with_catalogue) return listing;
                // An unreachable catalogue fails the call rather than
                // leaving a listing that looks complete.
                ApiReply catalogue = PackagesApi::list_catalogue();
                // Any status outside 200 to 299 replaces the whole reply: on a 502 the caller gets
                // the catalogue's error body and none of the listing already built.
                if (catalogue.status < 200 || catalogue.status > 299) return catalogue;
                listing.body["catalogue"] = std::move(catalogue.body);
                return listing;
            });
            co_return api_reply_to_tool_result(std::move(reply));
        });
}

asio::awaitable<ToolOutcome> tool_install_package(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<InstallPackageArgs>(
        name, std::move(arguments), context,
        [](InstallPackageArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // The job captures what it needs from ctx, so it never reads ctx from the pool thread.
            // The wait is the kind that lasts until the job ends, even if the client has gone.
            ApiReply reply = co_await run_on_peer_pool_to_end(
                ctx, [state = tool_state(ctx), caller = ctx.principal.name, audit = ctx.audit_note, a = std::move(a)] {
                    // The request copies the name and version out of a, so a.name is still valid
                    // in the upgrade call after the request has been moved from.
                    packages::PackageRequest request{.name = a.name, .version = a.version, .bundle = std::nullopt};
                    // An absent flag means a plain install. Upgrading a package that is not
                    // installed is refused with 404 rather than turned into an install.
                    if (a.upgrade.value_or(false))
                        return PackagesApi::upgrade(state, caller, audit.get(), std::move(request), a.name);
                    return PackagesApi::install(state, caller, audit.get(), request);
                });
            co_return api_reply_to_tool_result(std::move(reply));
        });
}

asio::awaitable<ToolOutcome> tool_uninstall_package(std::string_view name, ArgEntries arguments,
                                                    ToolContext& context) {
    return framed_tool<PackageNameArgs>(
        name, std::move(arguments), context, [](PackageNameArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            ApiReply reply = co_await run_blocking(
                ctx, [state = tool_state(ctx), caller = ctx.principal.name, audit = ctx.audit_note, a = std::move(a)] {
                    return PackagesApi::uninstall(state, caller, audit.get(), a.name);
                });
            co_return api_reply_to_tool_result(std::move(reply));
        });
}

}  // namespace kelm::api::mcp
