#include "sources/pi/pi_settings.hpp"

namespace kelm::core {

template Result<sources::pi::PiAdapterConfig> read_value<sources::pi::PiAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<sources::pi::PiAdapterConfig>(JsonWriter&, const sources::pi::PiAdapterConfig&);

}  // namespace kelm::core
