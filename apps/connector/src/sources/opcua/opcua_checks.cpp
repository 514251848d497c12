// The section checks of the OPC UA client adapter.
#include "sources/opcua/opcua_checks.hpp"

#include <fmt/format.h>

#include "sources/opcua/endpoint_checks.hpp"

namespace kelm::sources::opcua {

Result<void> check_opcua_section(const OpcuaAdapterConfig& o) {
    if (o.endpoints.empty()) return fail("At least one OPC-UA endpoint required when enabled");
    for (const auto& e : o.endpoints) {
        // The id is tested first because the messages after it name the endpoint by that id.
        if (e.id.empty()) return fail("OPC-UA endpoint id is required");
        if (e.endpoint.empty()) return fail(fmt::format("OPC-UA endpoint {} missing endpoint URL", e.id));
        if (e.nodes.empty()) return fail(fmt::format("OPC-UA endpoint {} has no nodes", e.id));
    }
    // Reached only once the whole loop has passed, so these rules can rely on a non-empty id, URL
    // and node list.
    return check_opcua_adapter_endpoints(o.endpoints);
}

}  // namespace kelm::sources::opcua
