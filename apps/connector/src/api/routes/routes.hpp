// The API's route groups, each in its own file here, mounted on the router
// once at start-up; a route declared pending answers 503 until its handler
// exists.
#pragma once

#include <memory>

#include "api/router.hpp"

namespace kelm::api::routes {

// Builds the router and mounts every route group; throws when a route
// declared with a handler has none.
std::shared_ptr<Router> build_router(RouterOptions options);

}  // namespace kelm::api::routes
