#include "config/opcua_client_config.hpp"

namespace kelm::core {

template Result<config::OpcuaAdapterConfig> read_value<config::OpcuaAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::OpcuaAdapterConfig>(JsonWriter&, const config::OpcuaAdapterConfig&);

}  // namespace kelm::core
