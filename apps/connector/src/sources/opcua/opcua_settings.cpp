/*
 * Provides the single explicit instantiation of the adapter config's reader and writer that the
 * extern template declarations in the header refer to.
 */
#include "sources/opcua/opcua_settings.hpp"

namespace kelm::core {

template Result<sources::opcua::OpcuaAdapterConfig> read_value<sources::opcua::OpcuaAdapterConfig>(ValueSource&,
                                                                                                   NullPolicy);
template void write_value<sources::opcua::OpcuaAdapterConfig>(JsonWriter&, const sources::opcua::OpcuaAdapterConfig&);

}  // namespace kelm::core
