/*
 * Instantiates the AdaptersConfig reader and writer templates once, in this translation unit.
 */
#include "config/adapters_config.hpp"

namespace kelm::core {

template Result<config::AdaptersConfig> read_value<config::AdaptersConfig>(ValueSource&, NullPolicy);
template void write_value<config::AdaptersConfig>(JsonWriter&, const config::AdaptersConfig&);

}  // namespace kelm::core
