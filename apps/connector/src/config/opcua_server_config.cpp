/*
 * Explicitly instantiates the record reader and writer for OpcuaServerConfig in this translation
 * unit.
 */
#include "config/opcua_server_config.hpp"

namespace kelm::core {

template Result<config::OpcuaServerConfig> read_value<config::OpcuaServerConfig>(ValueSource&, NullPolicy);
template void write_value<config::OpcuaServerConfig>(JsonWriter&, const config::OpcuaServerConfig&);

}  // namespace kelm::core
