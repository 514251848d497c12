#include "config/focas_config.hpp"

namespace kelm::core {

// Instantiated once here; the headers of enclosing records declare them
// extern so that each reader is compiled a single time.
template Result<config::FocasConfig> read_value<config::FocasConfig>(ValueSource&, NullPolicy);
template void write_value<config::FocasConfig>(JsonWriter&, const config::FocasConfig&);

}  // namespace kelm::core
