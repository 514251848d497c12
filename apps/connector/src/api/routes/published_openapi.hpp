// The published OpenAPI document as JSON and as YAML: the inputs gathered
// from the running service one store at a time, the document built anew on
// every request.
#pragma once

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "apidoc/published_openapi.hpp"
#include "http/http_message.hpp"
#include "iam/role.hpp"

namespace kelm::api::routes {

// Each store is read as a snapshot under its own lock, never two at once.
// Only the apps `reader` may open are listed, as the apps list shows them.
apidoc::PublishedApiInputs published_api_inputs(const ApiState& state, iam::Role reader);

struct OpenapiApi {
    static http::Response published(const ApiState& state, iam::Role reader);
    // 500 with the writer's text when the YAML form cannot be written.
    static http::Response published_yaml(const ApiState& state, iam::Role reader);
};

}  // namespace kelm::api::routes
