// The lookup node's settings check, shared by the flow validator and the
// node builder: a pass or the first message. The builder reads the settings
// record itself.
#pragma once

#include "core/error.hpp"
#include "nodes/lookup/lookup_node_spec.hpp"

namespace kelm::pipeline::nodes::lookup {

// Checks `table`, `key`, that the node changes something, `set`, `into`,
// then `default` against `on_missing`.
Result<void> check_lookup_node(const LookupNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::lookup
