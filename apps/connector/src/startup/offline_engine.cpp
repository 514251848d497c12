#include "startup/offline_engine.hpp"

#include <stdlib.h>

#include <chrono>

#include "engine/compile/node_builders.hpp"
#include "engine/executor/run_invocation.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "flow/vars/vars_store.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/sftp/sftp_node.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::startup {

namespace fs = std::filesystem;

Result<pipeline::node_env::NodeEnv> offline_node_env(const pipeline::TransformConfig& transform) {
    return pipeline::node_env::NodeEnv::create(pipeline::executor::executor_settings_from(transform));
}

Result<std::unique_ptr<OfflineEngine>> OfflineEngine::create(OfflineEngineParts parts) {
    std::unique_ptr<OfflineEngine> engine(new OfflineEngine());
    std::string pattern = (fs::temp_directory_path() / "kelm-loom-offline-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("cannot create a temporary directory: " + std::error_code(errno, std::generic_category()).message());
    engine->scratch_ = pattern;
    // Whatever release management keeps beside its stores stays out of any
    // real directory.
    if (parts.release.data_dir.empty()) parts.release.data_dir = engine->scratch_;
    engine->runtime_ = std::thread([io = &engine->io_] { io->run(); });

    auto env = offline_node_env(parts.transform);
    if (!env) return fail(std::move(env.error()));
    auto& services = engine->services_;
    services.blocking = engine->blocking_.get_executor();
    services.builders = pipeline::compile::default_node_builders(services.blocking);
    // Sinks have no target: a dry run records what they would deliver.
    services.builders.make.sink = pipeline::compile::sink_node_constructor(nullptr);
    const auto openapi = std::make_shared<pipeline::openapi::OpenApiRegistry>();
    pipeline::compile::use_http_nodes(services.builders,
                                      pipeline::nodes::http::http_node_shared(env->state->http, openapi));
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
    engine->executor_->flow_state().set_release_manager(std::make_shared<pipeline::ReleaseManager>(
        pipeline::ReleaseParts{std::move(parts.release), std::move(versions), std::move(vars),
                               std::move(parts.git_commit)}));
    return engine;
}

OfflineEngine::~OfflineEngine() {
    if (executor_) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const auto& lane : executor_->close()) lane.wait_until(until);
    }
    guard_.reset();
    io_.stop();
    if (runtime_.joinable()) runtime_.join();
    blocking_.join();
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
