// Running one flow test case: the source it names, its lookup rows seeded
// for the run only, one dry run of that source's pipeline, and the checks of
// its expectations in a fixed order; the first failing check is the case's
// message.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/flow_test/dry_run.hpp"
#include "engine/flow_test/case_files.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::lookups {
class LookupStore;
}

namespace kelm::pipeline::flow_test {

// Walks the recorded effects from `next` on and returns the first one the
// expectation selects by `node_id` and `sink`, leaving `next` after it; none
// when they are used up.
const nlohmann::json* next_matching_effect(const nlohmann::json& effects, const EffectExpect& expect,
                                           std::size_t& next);

// None when the case passes, else why it failed. Seeded rows are deleted
// again from `lookups` whatever the outcome.
boost::asio::awaitable<std::optional<std::string>> run_test_case(const FlowTestContext& context,
                                                                 const model::FlowDoc& doc, const Case& test,
                                                                 lookups::LookupStore& lookups);

}  // namespace kelm::pipeline::flow_test
