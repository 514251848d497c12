// Checks of the OPC UA client's endpoint settings, shared by configuration
// validation and by the adapter build at start-up: the endpoint rules, the
// security words and credentials, and the node list turned into node ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sources/opcua/node_id.hpp"
#include "sources/opcua/opcua_settings.hpp"
#include "sources/opcua/security_words.hpp"

namespace kelm::sources::opcua {

struct EndpointSecurity {
    SecurityPolicy policy = SecurityPolicy::none;
    SecurityMode mode = SecurityMode::none;
    bool operator==(const EndpointSecurity&) const = default;
};

struct UserCredentials {
    std::string username;
    std::string password;
    bool operator==(const UserCredentials&) const = default;
};

// The node ids of the endpoint's nodes in list order, or the first node's
// failure: a blank alias, a repeated alias, or a node id that does not parse.
Result<std::vector<NodeId>> resolve_opcua_nodes(const OpcuaEndpoint& endpoint);

// The policy and message security mode the endpoint asks for.
Result<EndpointSecurity> resolve_endpoint_security(const OpcuaEndpoint& endpoint);

// None without credentials, else the user name and password as written.
Result<std::optional<UserCredentials>> check_endpoint_credentials(const OpcuaEndpoint& endpoint, bool policy_is_none);

// Every rule of one endpoint, in order; the first failure.
Result<void> check_opcua_endpoints(const OpcuaEndpoint& endpoint);

// Each endpoint in order, then its id against the ids before it.
Result<void> check_opcua_adapter_endpoints(const std::vector<OpcuaEndpoint>& endpoints);

}  // namespace kelm::sources::opcua
