// The configured OpenAPI documents (`transform.openapi.specs`) read into the
// engine's registry at start-up. A document that cannot be read is logged
// and left out; start-up goes on.
#pragma once

#include <optional>

#include "flow/node_env/executor_config.hpp"
#include "flow/openapi/openapi_registry.hpp"

namespace kelm::pipeline::bootstrap {

// Each entry in order: a ".json" file as JSON, any other as YAML,
// registered under the entry's name.
void load_openapi_specs(const std::optional<OpenApiRegistryConfig>& config, openapi::OpenApiRegistry& registry);

}  // namespace kelm::pipeline::bootstrap
