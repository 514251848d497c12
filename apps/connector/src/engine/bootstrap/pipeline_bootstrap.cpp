#include "engine/bootstrap/pipeline_bootstrap.hpp"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/module_logger.hpp"
#include "events/event_catalogue.hpp"
#include "events/event_retention.hpp"
#include "engine/bootstrap/openapi_specs.hpp"
#include "flow/conn_ledger/conn_ledger.hpp"
#include "flow/debug/debug_sample.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "engine/deploy/flow_load.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/invocation_stats.hpp"
#include "engine/executor/run_invocation.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/vars/vars_store.hpp"
#include "mock/mock_registry.hpp"
#include "release/git/commit_version.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/master_key.hpp"
#include "flow/approvals/approval_store.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::pipeline::bootstrap {
namespace {

void open_dedupe_store(const std::filesystem::path& data_dir, core::StoreSlot<dedupe_store::DedupeStore>& slot) {
    if (slot.filled()) return;
    auto store = dedupe_store::open_dedupe_db(data_dir, secrets::master_key());
    if (!store) {
        core::module_logger("kelm_loom::pipeline::dedupe")
            ->error("dedupe store unavailable ({}): `dedupe` nodes only remember keys until the next restart",
                    store.error().chain());
        return;
    }
    // A reader that forced the stand-in meanwhile keeps it; this one is dropped.
    slot.set(std::move(*store));
}

void open_reconcile_store(const std::filesystem::path& data_dir,
                          core::StoreSlot<reconcile_store::ReconcileStore>& slot) {
    if (slot.filled()) return;
    auto store = reconcile_store::ReconcileStore::open(data_dir);
    if (!store) {
        core::module_logger("kelm_loom::pipeline::ledger")
            ->error(
                "reconcile store unavailable ({}): ledger entries and reconciliation reports only last until the next "
                "restart",
                store.error().chain());
        return;
    }
    slot.set(std::move(*store));
}

void open_conn_ledger(const std::filesystem::path& data_dir, core::StoreSlot<conn_ledger::ConnLedger>& slot) {
    if (slot.filled()) return;
    auto ledger = conn_ledger::ConnLedger::open_file(data_dir);
    if (!ledger) {
        // Nothing is installed: the first source to ask gets the slot's
        // in-memory ledger.
        core::module_logger("kelm_loom::pipeline::conn_ledger")
            ->error(
                "connector ledger unavailable ({}): sftp/imap sources keep their ledger in memory only (files "
                "may be delivered again after a restart)",
                ledger.error().chain());
        return;
    }
    slot.set(std::move(*ledger));
}

void open_lookup_store(const std::filesystem::path& data_dir, core::StoreSlot<lookups::LookupStore>& slot) {
    if (slot.filled()) return;
    auto store = lookups::LookupStore::open((data_dir / "lookups.db").string());
    if (!store) {
        // The slot's first reader then gets an empty in-memory store.
        core::module_logger("kelm_loom::lookup")
            ->error("lookup tables unavailable ({}): `lookup` nodes see an empty in-memory store until restart",
                    store.error().chain());
        return;
    }
    slot.set(std::move(*store));
}

std::shared_ptr<store::TraceStore> open_trace_store(const std::filesystem::path& data_dir,
                                                    const executor::ExecutorSettings& settings,
                                                    store::BlockingRunner blocking) {
    const std::string path = (data_dir / "pipeline_traces.db").string();
    auto traces =
        store::TraceStore::open(path, secrets::master_key(), settings.trace_sample_rate(), std::move(blocking));
    if (!traces) {
        core::module_logger("kelm_loom::pipeline::bootstrap")
            ->error("pipeline trace/dead-letter store unavailable ({}): {}; invalid frames will only be logged", path,
                    traces.error().message);
        return nullptr;
    }
    return std::move(*traces);
}

}  // namespace

void load_flow_on_runtime(const FlowLoad& load) {
    boost::asio::co_spawn(load.runtime,
                          deploy::load_or_seed_flow(*load.executor, load.services, load.transform, load.data_dir),
                          boost::asio::use_future)
        .get();
}

StoreSlots process_store_slots() {
    return {&dedupe_store::dedupe_store_slot(), &reconcile_store::reconcile_store_slot(),
            &conn_ledger::conn_ledger_slot(), &lookups::lookup_store_slot()};
}

Result<FlowEngine> bootstrap_pipeline_stores(const TransformConfig& transform, BootstrapInputs inputs) {
    const std::filesystem::path& data_dir = inputs.data_dir;

    // The stores the nodes take from their slots as they are built: all of
    // them are in place before the flow is loaded below.
    open_dedupe_store(data_dir, *inputs.slots.dedupe);
    open_reconcile_store(data_dir, *inputs.slots.reconcile);
    // Approvals: `approvals.db` replaces an in-memory store handed out
    // before it; a file that does not open leaves approvals in memory.
    approvals::ApprovalStore::open(data_dir, secrets::master_key());
    // The event catalogue of `events/`, with the masking of its
    // personal-data fields, then the event history (`events.db`) with its
    // retention, and the lookup tables (`lookups.db`).
    events::install_event_catalogue(data_dir);
    auto event_retention = events::install_event_store(data_dir);
    if (inputs.slots.lookups) open_lookup_store(data_dir, *inputs.slots.lookups);
    // The mock services of `mocks.json`; a faulty file is logged and skipped.
    mock::mock_services().init(data_dir);
    // The connector ledger (`connectors.db`) of the sftp and imap sources.
    open_conn_ledger(data_dir, *inputs.slots.conn_ledger);
    // The apps' stores with the example apps; the installed packages
    // (`packages.json`) are loaded with the OpenAPI registry below, which
    // their documents join.
    if (inputs.apps) inputs.apps(data_dir);

    // The version store is the one store the engine cannot do without.
    auto versions = release::versions::VersionStore::open(data_dir / "versions.db");
    if (!versions) return std::unexpected(std::move(versions.error()));
    // Release management over the version store and the instance
    // variables (`vars.json` over the configured ones), which become the
    // ones `${var:NAME}` reads. The event catalogue and the lookup tables
    // join it once they exist.
    auto vars = std::make_shared<release::vars::VarsStore>(data_dir, std::move(inputs.config_vars));
    release::vars::set_current_vars(vars);
    // The git step of every deploy: version N's layout committed into
    // `git.repo` when `git.auto_commit` is on.
    GitAutoCommit git_commit =
        release::git::recorded_version_committer(inputs.release.git.value_or(release::GitConfig{}), *versions, vars);
    auto release = std::make_shared<ReleaseManager>(ReleaseParts{.settings = std::move(inputs.release),
                                                                 .versions = std::move(*versions),
                                                                 .vars = std::move(vars),
                                                                 .git_commit = std::move(git_commit)});

    // The OpenAPI registry must be complete before the executor is built:
    // the configured documents, then those of the active packages.
    auto openapi_specs = inputs.openapi ? inputs.openapi : std::make_shared<openapi::OpenApiRegistry>();
    load_openapi_specs(transform.openapi, *openapi_specs);
    if (inputs.packages) inputs.packages(data_dir, *openapi_specs);

    FlowEngine engine;
    engine.event_retention = std::move(event_retention);
    ExecutorParts parts;
    parts.settings = executor::executor_settings_from(transform);
    parts.traces = open_trace_store(data_dir, parts.settings, std::move(inputs.blocking));
    parts.runtime = inputs.runtime;
    parts.lane_runtimes = inputs.lane_runtimes;
    parts.gauges = std::move(inputs.gauges);
    parts.openapi = std::move(openapi_specs);
    engine.run_stats = std::make_shared<executor::InvocationStats>();
    executor::RunServices services;
    services.stats = engine.run_stats;
    services.insight = std::move(inputs.insight);
    // One registry for the runner's samples and the engine's watchers.
    auto watch = std::make_shared<debug::DebugWatch>();
    services.debug_for = [watch](std::string_view source, std::string_view machine_id) {
        return debug::invocation_sampler(watch, source, machine_id);
    };
    parts.debug = watch;
    parts.runner = executor::make_invocation_runner(std::move(services));
    const std::shared_ptr<store::TraceStore> traces = parts.traces;
    engine.executor = PipelineExecutor::create(std::move(parts));

    // The pipeline files of `transform.pipelines_dir` are read here once
    // their loader exists; until then there are none.
    // The flow load records and compares the live version through it.
    engine.executor->flow_state().set_release_manager(std::move(release));

    if (inputs.load_flow)
        inputs.load_flow(FlowLoad{engine.executor, transform, data_dir, inputs.runtime, inputs.services});

    if (traces) engine.trace_retention = std::make_shared<store::TraceRetentionTask>(traces);
    return engine;
}

}  // namespace kelm::pipeline::bootstrap
