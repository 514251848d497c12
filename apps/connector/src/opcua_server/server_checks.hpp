// Checks of the built-in OPC UA server's settings: the plain setting rules
// and the exposure check that refuses serving every tag to the network
// without authentication unless the operator says so.
#pragma once

#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/opcua_server_config.hpp"
#include "core/error.hpp"

namespace kelm::opcua_server {

// The setting rules (names, limits, users); the first failure.
Result<void> validate_server_settings(const config::OpcuaServerConfig& server);

// The exposure check: fails on an anonymous, reachable endpoint that anyone
// could read; otherwise the warnings worth logging at start-up.
Result<std::vector<std::string>> check_server_exposure(const config::OpcuaServerConfig& server);

// Succeeds when the server is absent or off; else the settings rules, then
// the exposure check (its warnings are dropped).
Result<void> check_opcua_server_config(const config::AppConfig& config);

}  // namespace kelm::opcua_server
