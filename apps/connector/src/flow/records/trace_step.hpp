// How a node notes its step in a frame's trace. Only traced frames collect
// steps, and a trace keeps its newest entries only, so a long or looping
// flow cannot grow a frame without bound. An untraced frame keeps the last
// step that did not end "ok": the engine reads a node's own entry to tell a
// sink's drop from its delivery, and the reason a watcher is shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "flow/model/trace_status.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::records {

// The most entries a frame's trace keeps.
inline constexpr std::size_t kMaxTraceEntries = 256;

// Appends the step, stamped now, when the frame is traced; then drops the
// oldest entries beyond kMaxTraceEntries. An untraced frame keeps the step
// in place of what it held when it did not end "ok", and is left as it is
// otherwise.
void trace_node_step(Frame& frame, std::string_view node_id, std::string_view kind, std::string_view port,
                     model::TraceStatus status, std::optional<std::string> message = std::nullopt);

}  // namespace kelm::pipeline::records
