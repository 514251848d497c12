// The WSDL import, the operation POST /api/soap/wsdl answers with. A URL
// fetch may take its full time limit: it runs on the pool for calls to
// peers, never on the one the flows' store work and credential checks share.
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/connectors.hpp"

namespace kelm::api::mcp {

boost::asio::awaitable<ToolOutcome> tool_import_wsdl(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return framed_tool<ImportWsdlArgs>(name, std::move(arguments), context,
                                       [](ImportWsdlArgs a, ToolContext& ctx) -> boost::asio::awaitable<ToolOutcome> {
                                           auto import = [state = tool_state(ctx),
                                                          request = routes::WsdlReq{a.wsdl, a.url}] {
                                               return routes::ConnectorsApi::import_wsdl(state, request);
                                           };
                                           ApiReply reply = a.url ? co_await run_on_peer_pool(ctx, std::move(import))
                                                                  : co_await run_blocking(ctx, std::move(import));
                                           co_return api_reply_to_tool_result(std::move(reply));
                                       });
}

}  // namespace kelm::api::mcp
