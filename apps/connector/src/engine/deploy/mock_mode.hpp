// Nodes that talk to a mock service instead of the real peer: each needs a
// service to exist, and none may run in a protected environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/deploy/flow_services.hpp"
#include "flow/model/flow_issue.hpp"

namespace kelm::pipeline::deploy {

struct MockFindings {
    std::vector<model::FlowIssue> issues;
    std::vector<model::FlowWarning> warnings;
};

// The flow's `mocks` member checked, services named twice (the flow and
// mocks.json), then every enabled node in mock mode in document order: its
// service resolved, or the refusal when `protected_env` names the protected
// environment. Findings in the order they are raised.
MockFindings check_mock_mode(const model::FlowDoc& doc, const MockServices* mocks,
                             const std::optional<std::string>& protected_env);

}  // namespace kelm::pipeline::deploy
