/*
 * Compiles the OPC UA server settings' reader and writer once, as the header's extern declarations
 * require.
 */
#include "opcua_server/opcua_server_settings.hpp"

namespace kelm::core {

template Result<opcua_server::OpcuaServerConfig> read_value<opcua_server::OpcuaServerConfig>(ValueSource&, NullPolicy);
template void write_value<opcua_server::OpcuaServerConfig>(JsonWriter&, const opcua_server::OpcuaServerConfig&);

}  // namespace kelm::core
