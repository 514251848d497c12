/*
 * Instantiates the reader and writer of `ConnectorConfig` here, matching the `extern template`
 * declarations in the header.
 */
#include "sources/runtime/settings/connector_settings.hpp"

namespace kelm::core {

template Result<connector::ConnectorConfig> read_value<connector::ConnectorConfig>(ValueSource&, NullPolicy);
template void write_value<connector::ConnectorConfig>(JsonWriter&, const connector::ConnectorConfig&);

}  // namespace kelm::core
