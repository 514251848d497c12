/*
 * Explicitly instantiates the read_value and write_value templates for HttpSource and
 * HttpAdapterConfig, so this translation unit emits the code that reads and writes both records.
 */
#include "config/http_source_config.hpp"

namespace kelm::core {

template Result<config::HttpSource> read_value<config::HttpSource>(ValueSource&, NullPolicy);
template void write_value<config::HttpSource>(JsonWriter&, const config::HttpSource&);
template Result<config::HttpAdapterConfig> read_value<config::HttpAdapterConfig>(ValueSource&, NullPolicy);
template void write_value<config::HttpAdapterConfig>(JsonWriter&, const config::HttpAdapterConfig&);

}  // namespace kelm::core
