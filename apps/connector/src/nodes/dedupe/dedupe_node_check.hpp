// The dedupe node's settings check, shared by the flow validator and the
// node builder: what a valid node keeps to name and remember records.
#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "nodes/dedupe/dedupe_node_spec.hpp"
#include "flow/template/template.hpp"

namespace kelm::pipeline::nodes::dedupe {

struct PreparedDedupeSettings {
    Template key;  // at least one placeholder
    std::chrono::seconds ttl{kDefaultDedupeTtlSecs};
    std::string scope;  // the trimmed `scope`, else the node id
    bool operator==(const PreparedDedupeSettings&) const = default;
};

// Checks `key`, `ttl` and `scope` in that order; the first failure is the
// error.
Result<PreparedDedupeSettings> check_dedupe_node(const DedupeNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::dedupe
