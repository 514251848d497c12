// The shipped event types, compiled in from events/defaults.json.
#pragma once

#include <string_view>

namespace kelm::events {

// The JSON array of the shipped event types.
std::string_view embedded_default_event_types();

}  // namespace kelm::events
