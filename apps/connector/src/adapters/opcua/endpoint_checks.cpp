/*
 * Answers each step of checking an OPC UA endpoint with a default success: no nodes, a default
 * EndpointSecurity, no credentials. The parameters are unnamed and unread, so the result is the
 * same for every endpoint.
 */
#include "adapters/opcua/endpoint_checks.hpp"

namespace kelm::adapters::opcua {
Result<std::vector<NodeId>> resolve_opcua_nodes(const config::OpcuaEndpoint&) {
    return std::vector<NodeId>{};
}
Result<EndpointSecurity> resolve_endpoint_security(const config::OpcuaEndpoint&) {
    return EndpointSecurity{};
}
Result<std::optional<UserCredentials>> check_endpoint_credentials(const config::OpcuaEndpoint&, bool) {
    return std::optional<UserCredentials>{};
}
Result<void> check_opcua_endpoints(const config::OpcuaEndpoint&) {
    return {};
}
Result<void> check_opcua_adapter_endpoints(const std::vector<config::OpcuaEndpoint>&) {
    return {};
}
}  // namespace kelm::adapters::opcua
