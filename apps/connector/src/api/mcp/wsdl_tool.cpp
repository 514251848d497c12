// The WSDL import, the operation POST /api/soap/wsdl answers with. A URL
// fetch may take its full time limit, which the pool absorbs.
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/catalogue_frame.hpp"
#include "api/mcp/catalogue_tools.hpp"
#include "api/routes/connectors.hpp"

namespace kelm::api::mcp {

boost::asio::awaitable<ToolOutcome> tool_import_wsdl(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return pooled_service_tool<ImportWsdlArgs>(
        name, std::move(arguments), context, [](const ImportWsdlArgs& a, const ApiState& state) {
            return routes::ConnectorsApi::import_wsdl(state, routes::WsdlReq{a.wsdl, a.url});
        });
}

}  // namespace kelm::api::mcp
