// The routes of the identity stores: users, named tokens and the audit log
// with its CSV export, mounted on the router at start-up.
#pragma once

#include <functional>

#include "api/router.hpp"

namespace kelm::api {

// `blocking` runs store work where it may block; unset: inline.
void mount_identity_routes(Router& router, const std::function<void(std::function<void()>)>& blocking);

}  // namespace kelm::api
