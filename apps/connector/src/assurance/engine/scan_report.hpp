// What the engine made of a reported scan, as the route and the MCP tool
// answer it.
#pragma once

#include <nlohmann/json.hpp>

#include "printer/registry/line_assurance.hpp"

namespace kelm::assurance {

// {"result": "verified" | "mismatch" | "unexpected"} with the variant's
// fields beside it.
nlohmann::json scan_report_to_json(const printer::ScanOutcome& outcome);

}  // namespace kelm::assurance
