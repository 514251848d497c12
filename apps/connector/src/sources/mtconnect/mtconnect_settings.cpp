/*
 * Holds the one explicit instantiation of the reader and writer for the MTConnect section,
 * matching the extern declarations in the settings header.
 */
#include "sources/mtconnect/mtconnect_settings.hpp"

namespace kelm::core {

template Result<sources::mtconnect::MtConnectConfig> read_value<sources::mtconnect::MtConnectConfig>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<sources::mtconnect::MtConnectConfig>(JsonWriter&, const sources::mtconnect::MtConnectConfig&);

}  // namespace kelm::core
