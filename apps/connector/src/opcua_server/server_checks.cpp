#include "opcua_server/server_checks.hpp"

namespace kelm::opcua_server {
Result<void> validate_server_settings(const config::OpcuaServerConfig&) {
    return {};
}
Result<std::vector<std::string>> check_server_exposure(const config::OpcuaServerConfig&) {
    return std::vector<std::string>{};
}
Result<void> check_opcua_server_config(const config::AppConfig&) {
    return {};
}
}  // namespace kelm::opcua_server
