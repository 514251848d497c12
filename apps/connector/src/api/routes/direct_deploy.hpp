// The deploy the version routes hand a rollback to, run straight through the
// engine's deploy until the flow API's shared deploy takes its place.
#pragma once

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "pipeline/deploy/flow_deploy.hpp"

namespace kelm::api::routes {

// 200 {version, warnings}; 403 for a protected environment (`code`,
// `environment`, `protected`), 409 with the live `version`, 422 {errors,
// warnings}, 500 when the flow was not saved.
ApiReply deploy_reply(const pipeline::deploy::DeployResult& result);

// Runs the deploy on the calling (blocking) thread and answers its reply;
// 503 while the engine is not running.
ApiReply deploy_directly(const RouteCall& call, pipeline::deploy::DeployRequest request);

}  // namespace kelm::api::routes
