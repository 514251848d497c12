/*
 * Works out which deadband thresholds apply to one tag, and holds the compiled readers and writers
 * that turn the push sink's settings records from configuration values into C++ structs and back
 * into JSON.
 */
#include "sinks/push/push_settings.hpp"

namespace kelm::sinks::push {

DeadbandRule DeadbandConfig::rule_for(std::string_view tag) const {
    // The map's transparent comparator lets this look up a `string_view` without building a
    // `std::string`.
    const auto it = per_tag.find(tag);
    if (it == per_tag.end()) return {abs, pct};
    // Each threshold falls back by itself, and the test is whether it is set, not whether it is
    // non-zero. With defaults abs 5 and pct unset, a tag with only pct 1 gets {5, 1}; a tag with
    // abs 0 gets {0, unset}, so 0 does override the default.
    return {it->second.abs ? it->second.abs : abs, it->second.pct ? it->second.pct : pct};
}

}  // namespace kelm::sinks::push

namespace kelm::core {

// Instantiated once here; the header declares them extern so that each
// reader is compiled a single time.
template Result<sinks::push::PushQueueConfig> read_value<sinks::push::PushQueueConfig>(ValueSource&, NullPolicy);
template void write_value<sinks::push::PushQueueConfig>(JsonWriter&, const sinks::push::PushQueueConfig&);
template Result<sinks::push::BatchPushConfig> read_value<sinks::push::BatchPushConfig>(ValueSource&, NullPolicy);
template void write_value<sinks::push::BatchPushConfig>(JsonWriter&, const sinks::push::BatchPushConfig&);
template Result<sinks::push::BackfillConfig> read_value<sinks::push::BackfillConfig>(ValueSource&, NullPolicy);
template void write_value<sinks::push::BackfillConfig>(JsonWriter&, const sinks::push::BackfillConfig&);
template Result<sinks::push::PreProcessConfig> read_value<sinks::push::PreProcessConfig>(ValueSource&, NullPolicy);
template void write_value<sinks::push::PreProcessConfig>(JsonWriter&, const sinks::push::PreProcessConfig&);
template Result<sinks::push::HealthReportConfig> read_value<sinks::push::HealthReportConfig>(ValueSource&, NullPolicy);
template void write_value<sinks::push::HealthReportConfig>(JsonWriter&, const sinks::push::HealthReportConfig&);

}  // namespace kelm::core
