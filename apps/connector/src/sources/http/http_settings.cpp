/*
 * Instantiates the read and write templates for both settings types once; the header declares them
 * extern, so units that include it link to these instead of instantiating their own.
 */
#include "sources/http/http_settings.hpp"

namespace kelm::core {

template Result<sources::http::HttpSource> read_value<sources::http::HttpSource>(ValueSource&, NullPolicy);
template void write_value<sources::http::HttpSource>(JsonWriter&, const sources::http::HttpSource&);
template Result<sources::http::HttpAdapterConfig> read_value<sources::http::HttpAdapterConfig>(ValueSource&,
                                                                                               NullPolicy);
template void write_value<sources::http::HttpAdapterConfig>(JsonWriter&, const sources::http::HttpAdapterConfig&);

}  // namespace kelm::core
