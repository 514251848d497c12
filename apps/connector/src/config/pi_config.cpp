/*
 * Explicitly instantiates the record reader and writer for PiAdapterConfig in this translation
 * unit.
 */
#include "config/pi_config.hpp"

namespace kelm::core {

template Result<config::PiAdapterConfig> read_value<config::PiAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::PiAdapterConfig>(JsonWriter&, const config::PiAdapterConfig&);

}  // namespace kelm::core
