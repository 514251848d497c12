// The process's one mock registry as the flow engine and the mocked http
// and soap nodes see it.
#pragma once

#include <memory>

#include "engine/deploy/flow_services.hpp"
#include "mock/mock_registry.hpp"
#include "nodes/http/mock_services.hpp"

namespace kelm::startup {

std::shared_ptr<const pipeline::deploy::MockServices> flow_mock_services(mock::MockServices& registry);
std::shared_ptr<const pipeline::nodes::http::MockServices> node_mock_services(mock::MockServices& registry);

}  // namespace kelm::startup
