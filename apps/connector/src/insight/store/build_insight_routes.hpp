// The insight route table of a flow document.
//
// Flows, in document order: the tab's id, its `name` (else the id), its
// `sla` target (none when absent or unreadable) and `disabled`. Every node
// belongs to its `flow` setting, else to the first tab, else to "main".
// A node names an external system by kind:
// - `http` and `soap`: with `use_mock` set, its `mock_service` or
//   "default"; otherwise the host of its `url` (never the user part, path
//   or query, which may carry secrets), or the node's id when the URL does
//   not parse or its host is a template. Kind "http" or "soap".
// - `sink`: its `sinks` joined with ",", else its one `sink`. Kind "sink".
// - `printer`: its `printer`, else its `line`, as written. Kind "printer".
// Other nodes call no system.
#pragma once

#include <memory>

#include "flow/model/flow_doc.hpp"
#include "insight/store/insight_routes.hpp"

namespace kelm::insight {

std::shared_ptr<const InsightRoutes> build_insight_routes(const pipeline::model::FlowDoc& doc);

}  // namespace kelm::insight
