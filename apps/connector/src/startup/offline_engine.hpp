// The engine of the offline `test` and `import` commands: the flow engine
// built in memory with no network, no real sink and no file of its own.
// Sink nodes only record what they would deliver; every store the nodes
// reach is the process-wide one (in memory, as no data directory installed
// one); what needs a directory gets a fresh temporary one outside the
// repository, removed with the engine.
#pragma once

#include <filesystem>
#include <future>
#include <thread>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "engine/flow_test/dry_run.hpp"
#include "flow/node_env/node_env.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/vars/vars_file.hpp"

namespace kelm::release::versions {
class VersionStore;
}

namespace kelm::startup {

// The node environment of an offline engine: the executor settings of
// `transform` (by default those of a configuration without a `transform`
// section, whose empty host allow-list admits no host).
Result<pipeline::node_env::NodeEnv> offline_node_env(const pipeline::TransformConfig& transform = {});

struct OfflineEngineParts {
    pipeline::ReleaseSettings release;
    // Its executor settings judge the hosts a dry run's calls would reach,
    // as the configured service would.
    pipeline::TransformConfig transform;
    // The variables `${var:NAME}` resolves against, as a configuration's.
    release::vars::VarMap vars;
    // Whose `vars.json` joins them; none: no file behind them.
    std::optional<std::filesystem::path> vars_dir;
    // Null: a new in-memory store.
    std::shared_ptr<release::versions::VersionStore> versions;
    pipeline::GitAutoCommit git_commit;
};

class OfflineEngine {
public:
    // Makes its variables the process's current ones.
    static Result<std::unique_ptr<OfflineEngine>> create(OfflineEngineParts parts);
    ~OfflineEngine();
    OfflineEngine(const OfflineEngine&) = delete;
    OfflineEngine& operator=(const OfflineEngine&) = delete;

    // Runs `task` on the engine's runtime and waits for it here.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    pipeline::PipelineExecutor& executor() const { return *executor_; }
    const pipeline::deploy::FlowServices& services() const { return services_; }
    pipeline::flow_test::FlowTestContext test_context() const;
    const std::filesystem::path& scratch_dir() const { return scratch_; }

private:
    OfflineEngine() = default;

    std::filesystem::path scratch_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread runtime_;
    boost::asio::thread_pool blocking_{1};
    pipeline::deploy::FlowServices services_;
    std::shared_ptr<pipeline::PipelineExecutor> executor_;
};

}  // namespace kelm::startup
