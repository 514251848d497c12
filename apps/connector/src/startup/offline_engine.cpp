/*
 * Builds a flow engine for commands that run without the service, and takes it down again.
 * `create` makes a scratch directory, starts the runtime thread, wires the node builders and
 * mocks, and finally hands the executor a release manager over the chosen version and variable
 * stores. The runtime thread serves the executor and whatever `run` spawns, while a separate pool
 * takes blocking work. The destructor undoes this in an order that lets closing lanes still use
 * the runtime.
 */
#include "startup/offline_engine.hpp"

#include <stdlib.h>

#include <chrono>

#include "engine/compile/node_builders.hpp"
#include "engine/executor/run_invocation.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "flow/vars/vars_store.hpp"
#include "mock/mock_registry.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/sftp/sftp_node.hpp"
#include "release/git/commit_version.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/secret_providers.hpp"
#include "startup/mock_adapters.hpp"

namespace kelm::startup {

namespace fs = std::filesystem;

Result<pipeline::node_env::NodeEnv> offline_node_env(const pipeline::TransformConfig& transform) {
    return pipeline::node_env::NodeEnv::create(pipeline::executor::executor_settings_from(transform));
}

Result<std::unique_ptr<OfflineEngine>> OfflineEngine::create(OfflineEngineParts parts) {
    // The constructor is private, which rules out make_unique. From here on each early return
    // destroys the engine, so the destructor has to cope with a half-built one.
    std::unique_ptr<OfflineEngine> engine(new OfflineEngine());
    std::string pattern = (fs::temp_directory_path() / "kelm-loom-offline-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("cannot create a temporary directory: " + std::error_code(errno, std::generic_category()).message());
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real path.
    engine->scratch_ = pattern;
    // Whatever release management keeps beside its stores stays out of any
    // real directory.
    if (parts.release.data_dir.empty()) parts.release.data_dir = engine->scratch_;
    // The engine lives on the heap, so the address of `io_` stays valid for the thread. `guard_`
    // keeps run() from returning while there is no work yet.
    engine->runtime_ = std::thread([io = &engine->io_] { io->run(); });

    auto env = offline_node_env(parts.transform);
    if (!env) return fail(std::move(env.error()));
    auto& services = engine->services_;
    services.blocking = engine->blocking_.get_executor();
    services.builders = pipeline::compile::default_node_builders(services.blocking);
    // Sinks have no target: a dry run records what they would deliver.
    services.builders.make.sink = pipeline::compile::sink_node_constructor(nullptr);
    // What a deploy of the service checks against, the same here: webhook
    // secrets from the providers and the environment, and the mock services
    // of the flow's `mocks` (the registry holds nothing else offline).
    services.resolve_ref = [](std::string_view ref) { return secrets::secret_value_or_env(ref); };
    services.mocks = flow_mock_services(mock::mock_services());
    // One registry, shared by the HTTP nodes and the executor.
    const auto openapi = std::make_shared<pipeline::openapi::OpenApiRegistry>();
    auto http_shared = pipeline::nodes::http::http_node_shared(env->state->http, openapi);
    http_shared.mocks = node_mock_services(mock::mock_services());
    pipeline::compile::use_http_nodes(services.builders, std::move(http_shared));
    pipeline::compile::use_sftp_nodes(services.builders, {env->state->http, engine->scratch_, services.blocking});

    pipeline::ExecutorParts executor_parts;
    executor_parts.settings = env->settings;
    executor_parts.runtime = engine->io_.get_executor();
    executor_parts.runner = pipeline::executor::make_invocation_runner({});
    executor_parts.openapi = openapi;
    engine->executor_ = pipeline::PipelineExecutor::create(std::move(executor_parts));

    auto versions = parts.versions;
    if (!versions) {
        auto memory = release::versions::VersionStore::open_memory();
        if (!memory) return fail(std::move(memory.error()));
        versions = std::move(*memory);
    }
    auto vars = parts.vars_dir ? std::make_shared<release::vars::VarsStore>(*parts.vars_dir, std::move(parts.vars))
                               : release::vars::VarsStore::in_memory(std::move(parts.vars));
    release::vars::set_current_vars(vars);
    pipeline::GitAutoCommit git_commit;
    // Must come before the release manager is built, which moves `parts.release`, `versions` and
    // `vars` away.
    if (parts.commit_to_git)
        git_commit = release::git::recorded_version_committer(parts.release.git.value_or(release::GitConfig{}),
                                                              versions, vars);
    engine->executor_->flow_state().set_release_manager(std::make_shared<pipeline::ReleaseManager>(
        pipeline::ReleaseParts{std::move(parts.release), std::move(versions), std::move(vars),
                               std::move(git_commit)}));
    return engine;
}

OfflineEngine::~OfflineEngine() {
    if (executor_) {
        // One deadline for all lanes together: several slow lanes still cost 10 s in total, not 10
        // s each.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const auto& lane : executor_->close()) lane.wait_until(until);
    }
    guard_.reset();
    // Stopped only after the lanes had their time, because they may need the runtime to finish;
    // stop() also ends run() when handlers are still pending.
    io_.stop();
    // Not joinable when `create` failed before starting the thread.
    if (runtime_.joinable()) runtime_.join();
    blocking_.join();
    // Empty when no scratch directory was made. Removal waits for both joins, so no engine thread
    // is still using the files, and the error code keeps the destructor from throwing.
    if (!scratch_.empty()) {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

pipeline::flow_test::FlowTestContext OfflineEngine::test_context() const {
    return {.executor = executor_,
            .builders = services_.builders,
            .blocking = services_.blocking,
            .check_env = services_.check_env(),
            .poll_sample = {}};
}

}  // namespace kelm::startup
