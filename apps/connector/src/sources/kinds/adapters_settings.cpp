/*
 * Instantiates the AdaptersConfig reader and writer once, for the header's extern templates to
 * link against.
 */
#include "sources/kinds/adapters_settings.hpp"

namespace kelm::core {

template Result<sources::kinds::AdaptersConfig> read_value<sources::kinds::AdaptersConfig>(ValueSource&, NullPolicy);
template void write_value<sources::kinds::AdaptersConfig>(JsonWriter&, const sources::kinds::AdaptersConfig&);

}  // namespace kelm::core
