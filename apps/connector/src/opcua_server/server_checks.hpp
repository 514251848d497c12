// Checks of the built-in OPC UA server's settings: the plain setting rules
// and the exposure check that refuses serving every tag to the network
// without authentication unless the operator says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "core/error.hpp"
#include "opcua_server/opcua_server_settings.hpp"

namespace kelm::opcua_server {

// The policies the server offers (the deprecated ones are not among them).
enum class ServerSecurityPolicy : std::uint8_t { none, basic256sha256, aes128sha256rsaoaep, aes256sha256rsapss };

// Modes of the secured policies; None belongs to the None policy alone.
enum class ServerSecurityMode : std::uint8_t { sign, sign_and_encrypt };

struct EndpointHostPort {
    std::string host;  // an IPv6 literal without its brackets
    std::uint16_t port = 4840;
    bool operator==(const EndpointHostPort&) const = default;
};

// Host and port of the `endpoint` setting (an opc.tcp:// URL; any path is
// ignored, the port defaults to 4840).
Result<EndpointHostPort> opcua_server_endpoint_url(const std::string& endpoint);

// "localhost" in any case, 127.x.y.z, ::1 or ::ffff:127.x.y.z; brackets
// around the host are ignored.
bool is_loopback_host(std::string_view host);

// Policies and modes in list order without repeats.
Result<std::vector<ServerSecurityPolicy>> parse_security_policies(const std::vector<std::string>& entries);
Result<std::vector<ServerSecurityMode>> parse_security_modes(const std::vector<std::string>& entries);

// The setting rules (names, limits, users); the first failure.
Result<void> validate_server_settings(const opcua_server::OpcuaServerConfig& server);

// The exposure check: fails on an anonymous, reachable endpoint that anyone
// could read; otherwise the warnings worth logging at start-up.
Result<std::vector<std::string>> check_server_exposure(const opcua_server::OpcuaServerConfig& server);

// Succeeds when the server is absent or off; else the settings rules, then
// the exposure check (its warnings are dropped).
Result<void> check_opcua_server_config(const std::optional<OpcuaServerConfig>& server);

}  // namespace kelm::opcua_server
