// How the printer and verify nodes end a step: the record traced and sent
// on with the node's result, or failed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::printing {

// Traced as failed; Retry when `retryable`, otherwise Fail.
records::NodeOutcome step_failed(records::Frame frame, std::string_view id, std::string_view kind, std::string message,
                                 bool retryable = false);
// `result` under `result_key` of an object record, traced Ok, sent on "out".
records::NodeOutcome step_passed(records::Frame frame, std::string_view id, std::string_view kind,
                                 std::string_view result_key, std::string detail, nlohmann::json result);

}  // namespace kelm::pipeline::nodes::printing
