#include "sources/focas/focas_settings.hpp"

namespace kelm::core {

// Instantiated once here; the headers of enclosing records declare them
// extern so that each reader is compiled a single time.
template Result<sources::focas::FocasConfig> read_value<sources::focas::FocasConfig>(ValueSource&, NullPolicy);
template void write_value<sources::focas::FocasConfig>(JsonWriter&, const sources::focas::FocasConfig&);

}  // namespace kelm::core
