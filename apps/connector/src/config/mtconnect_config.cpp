/*
 * Explicitly instantiates the record reader and writer for MtConnectConfig in this translation
 * unit.
 */
#include "config/mtconnect_config.hpp"

namespace kelm::core {

template Result<config::MtConnectConfig> read_value<config::MtConnectConfig>(ValueSource&, NullPolicy);
template void write_value<config::MtConnectConfig>(JsonWriter&, const config::MtConnectConfig&);

}  // namespace kelm::core
