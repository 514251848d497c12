// The endpoints of the registered mock services in the published document,
// so a team building against a mock sees its paths, parameters and answers.
#pragma once

#include <vector>

#include "apidoc/openapi_builders.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::apidoc {

// One operation per endpoint and method under /mock/<service>/...
void add_mock_service_operations(const std::vector<mock::MockEntry>& services, DocumentParts& parts);

}  // namespace kelm::apidoc
