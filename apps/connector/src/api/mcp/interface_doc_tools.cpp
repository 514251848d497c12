// The interface document tools. Both documents are built anew on the pool
// for blocking work: the build reads the event-type files.
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/catalogue_frame.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/openapi_filter.hpp"
#include "api/routes/events.hpp"
#include "api/routes/published_openapi.hpp"
#include "apidoc/published_openapi.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;

asio::awaitable<ToolOutcome> tool_get_published_openapi(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context) {
    // The caller's role is copied into the job, which runs on the pool and is given only the
    // arguments and the state, not the context.
    return pooled_service_tool<PublishedOpenapiArgs>(
        name, std::move(arguments), context,
        [reader = context.principal.role](const PublishedOpenapiArgs& a, const ApiState& state) {
            nlohmann::json document = apidoc::build_published_openapi(routes::published_api_inputs(state, reader));
            // The filter edits the document in place; it was built for this call alone, so no
            // other reader sees the cut.
            filter_published_openapi(document, a.path_prefix, a.tag);
            return ApiReply{200, std::move(document)};
        });
}

// The caller's role plays no part here: the export is given the state alone.
asio::awaitable<ToolOutcome> tool_export_asyncapi(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return pooled_service_tool<NoArgs>(name, std::move(arguments), context, [](const NoArgs&, const ApiState& state) {
        return routes::EventsApi::export_asyncapi(state);
    });
}

}  // namespace kelm::api::mcp
