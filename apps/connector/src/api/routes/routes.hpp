// The API's route groups, each in its own file here, mounted on the router
// once at start-up; a route of the table whose group does not exist answers
// 503 until it does.
#pragma once

#include <memory>

#include "api/router.hpp"

namespace kelm::api::routes {

// Builds the router and mounts every route group.
std::shared_ptr<Router> build_router(RouterOptions options);

}  // namespace kelm::api::routes
