// The flow engine's deploy path: reading flow.json (or seeding a first flow)
// at start-up, preparing a flow document into compiled pipelines and
// webhook routes, and deploying a new document all at once. This header
// names what that path reaches beyond the engine itself.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/check/flow_check.hpp"
#include "engine/check/flow_environment.hpp"
#include "engine/compile/node_builders.hpp"
#include "flow/model/flow_doc.hpp"
#include "engine/seed/flow_seed.hpp"
#include "secrets/ref_resolver.hpp"

namespace kelm::pipeline {
struct TransformConfig;
}

namespace kelm::pipeline::deploy {

// The mock services of this instance (the registry loaded from mocks.json)
// and the check of a flow's own `mocks` member.
class MockServices {
public:
    virtual ~MockServices() = default;
    // The names of the registry's services, read under its read lock.
    virtual std::vector<std::string> registry_names() const = 0;
    // The names of the services a flow's `mocks` value declares, or every
    // message saying what is wrong with it.
    virtual std::expected<std::vector<std::string>, std::vector<std::string>> check_flow_mocks(
        const nlohmann::json& mocks) const = 0;
    // Every load and deploy: the flow's `mocks` (none when absent, null or
    // faulty) become the registry's flow services.
    virtual void install_flow_mocks(const nlohmann::json* mocks) const = 0;
};

// A first flow built from the configuration, and the legacy pipeline files
// it was read from (set aside by the first deploy).
struct FlowSeed {
    model::FlowDoc flow;
    std::vector<std::filesystem::path> legacy_files;
};

// Builds the first flow from the `transform` section and the data directory
// for the outputs that are open; none when there is nothing to seed from.
using SeedFlow = std::function<std::optional<FlowSeed>(
    const TransformConfig& transform, const std::filesystem::path& data_dir, const check::OpenOutputs& outputs)>;

// The configuration's routes as a first flow: the default route, the source
// routes, the pipeline files of `transform.pipelines_dir` and the legacy
// run-time edits of `data_dir`.
// A default route without sinks delivers to the hub, push and the open
// outputs. There is always a seed.
std::optional<FlowSeed> seed_flow_from_config(const TransformConfig& transform, const std::filesystem::path& data_dir,
                                              const check::OpenOutputs& outputs);

// Everything a preparation, load or deploy reads beyond the engine. Each
// member left empty is a piece this service does not have.
struct FlowServices {
    // The pool for blocking work: compilation, the flow.json write, the
    // version store and git run there, never on the caller's thread.
    boost::asio::any_io_executor blocking;
    compile::NodeBuilders builders = compile::default_node_builders();
    // Webhook signature secrets; unset resolves nothing.
    secrets::RefResolver resolve_ref;
    // The installed packages' sub-flows; null: none installed.
    std::shared_ptr<const control::PackageSubflows> packages;
    check::OpenOutputs outputs;
    std::shared_ptr<const check::PrinterDirectory> printers;
    // Empty: lookup nodes get no table warnings.
    std::shared_ptr<const check::LookupTables> lookups;
    // Null: no registry (nothing from mocks.json) and a flow's own `mocks`
    // declares nothing. Stays empty in the service until mock services exist.
    std::shared_ptr<const MockServices> mocks;
    // Runs on every load and deploy, before the flow is published, for the
    // services that keep their own view of the running flow (the insight
    // route table); unset: none.
    std::function<void(const model::FlowDoc&)> refresh_views;
    // Whether the process has a PostgreSQL pool; unset: it has none.
    std::function<bool()> postgres_pool;
    // Pipeline files are not read yet: the seed gets none.
    SeedFlow seed = [](const TransformConfig& transform, const std::filesystem::path& data_dir,
                       const check::OpenOutputs& outputs) {
        return seed_flow_from_config(transform, data_dir, outputs);
    };

    check::FlowCheckEnv check_env() const { return {resolve_ref, packages}; }
};

}  // namespace kelm::pipeline::deploy
