// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "insight/insight_settings.hpp"

namespace kelm::core {

// Instantiated once here; the header declares them extern so that each
// reader is compiled a single time.
template Result<insight::InsightConfig> read_value<insight::InsightConfig>(ValueSource&, NullPolicy);
template void write_value<insight::InsightConfig>(JsonWriter&, const insight::InsightConfig&);

}  // namespace kelm::core
