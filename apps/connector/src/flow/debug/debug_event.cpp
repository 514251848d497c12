#include "flow/debug/debug_event.hpp"

#include "core/record.hpp"

namespace kelm::pipeline::debug {

std::string debug_event_json_text(const DebugEvent& event) {
    return core::write_json_text(event);
}

}  // namespace kelm::pipeline::debug
