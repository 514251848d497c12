/*
 * Runs a flow deploy to its end on the calling thread and maps the outcome to an HTTP reply. The
 * deploy coroutine is spawned on a local io_context that this thread then drives, and its result
 * comes back through a future.
 */
#include "api/routes/direct_deploy.hpp"

#include <shared_mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/record.hpp"

namespace kelm::api::routes {

using pipeline::deploy::DeployError;

ApiReply deploy_reply(const pipeline::deploy::DeployResult& result) {
    if (result) {
        return ApiReply{
            200, nlohmann::json{{"version", result->version}, {"warnings", core::to_json_value(result->warnings)}}};
    }
    const DeployError& error = result.error();
    // There is no default label: `failed` breaks out to the 500 below, while the other kinds
    // return from their own case.
    switch (error.kind) {
        case DeployError::Kind::protected_env: {
            ApiReply reply = api_error(403, fmt::format("environment '{}' is protected: direct deploys are disabled; "
                                                        "promote from another environment or roll back",
                                                        error.environment));
            reply.body["code"] = "protected_environment";
            reply.body["environment"] = error.environment;
            reply.body["protected"] = true;
            return reply;
        }
        case DeployError::Kind::conflict: {
            ApiReply reply = api_error(
                409, fmt::format("the flow changed (now version {}); reload it before deploying", error.live_version));
            // With live version 7 the message says "now version 7" and the body also carries 7 as
            // a number, so a client need not parse the text.
            reply.body["version"] = error.live_version;
            return reply;
        }
        case DeployError::Kind::invalid:
            return ApiReply{422, nlohmann::json{{"errors", core::to_json_value(error.issues)},
                                                {"warnings", core::to_json_value(error.warnings)}}};
        case DeployError::Kind::failed: break;
    }
    return api_error(500, error.message);
}

ApiReply deploy_directly(const RouteCall& call, pipeline::deploy::DeployRequest request) {
    auto engine = require_executor(call.state);
    if (!engine) return std::move(engine.error());
    // The deploy's own steps (compilation, the flow.json write, the version
    // row) run on this thread, which is already off the I/O threads.
    boost::asio::io_context io;
    pipeline::deploy::FlowServices services;
    services.blocking = io.get_executor();
    {
        // The shared lock covers only this look at the state and is released before the deploy
        // starts, so a long deploy does not hold up writers of the state.
        std::shared_lock lock(call.state->lock);
        services.outputs.storage = call.state->telemetry != nullptr;
    }
    auto done = boost::asio::co_spawn(io, pipeline::deploy::deploy_flow(**engine, services, std::move(request)),
                                      boost::asio::use_future);
    // Nothing else drives this io_context, so run() must come before get(): waiting on the future
    // first would block forever. An exception thrown by the deploy is rethrown by get().
    io.run();
    return deploy_reply(done.get());
}

}  // namespace kelm::api::routes
