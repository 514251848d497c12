/*
 * Hands the endpoint list to the OPC UA adapter's check and returns its result unchanged, then
 * instantiates the reader and writer for the adapter's record.
 */
#include "config/opcua_client_config.hpp"

#include "adapters/opcua/endpoint_checks.hpp"

namespace kelm::config {

Result<void> OpcuaAdapterConfig::check_endpoints(const std::vector<OpcuaEndpoint>& endpoints) {
    return adapters::opcua::check_opcua_adapter_endpoints(endpoints);
}

}  // namespace kelm::config

namespace kelm::core {

template Result<config::OpcuaAdapterConfig> read_value<config::OpcuaAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::OpcuaAdapterConfig>(JsonWriter&, const config::OpcuaAdapterConfig&);

}  // namespace kelm::core
