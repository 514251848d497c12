// Brings the flow engine into being at start-up: opens, in a fixed order,
// every store the engine and its nodes use and fills their process-wide
// slots, builds the executor, loads the flow into it and starts the trace
// retention. A store that cannot be opened is logged and its feature runs
// on an in-memory stand-in until the next restart; only the version store
// `versions.db` is required.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
struct TransformConfig;
}  // namespace kelm::pipeline
namespace kelm::pipeline::executor {
struct InvocationStats;
class InsightRecorder;
class SinkGauges;
}  // namespace kelm::pipeline::executor
namespace kelm::pipeline::dedupe_store {
class DedupeStore;
}
namespace kelm::pipeline::reconcile_store {
class ReconcileStore;
}
namespace kelm::pipeline::conn_ledger {
class ConnLedger;
}
namespace kelm::events {
class EventRetentionTask;
}
namespace kelm::lookups {
class LookupStore;
}

namespace kelm::pipeline::bootstrap {

// The store slots the bootstrap fills, each only while it is still empty.
struct StoreSlots {
    core::StoreSlot<dedupe_store::DedupeStore>* dedupe = nullptr;
    core::StoreSlot<reconcile_store::ReconcileStore>* reconcile = nullptr;
    core::StoreSlot<conn_ledger::ConnLedger>* conn_ledger = nullptr;
    core::StoreSlot<lookups::LookupStore>* lookups = nullptr;
};

// The process-wide slots the nodes and the API read.
StoreSlots process_store_slots();

// What the flow load is handed: the executor to install the flow's
// pipelines into (its release manager already in place), the `transform`
// section, the data directory, the runtime and what the deploy path
// reaches beyond the engine.
struct FlowLoad {
    const std::shared_ptr<PipelineExecutor>& executor;
    const TransformConfig& transform;
    const std::filesystem::path& data_dir;
    const boost::asio::any_io_executor& runtime;
    const deploy::FlowServices& services;
};

// Reads or seeds `flow.json`, compiles it and installs the pipelines with
// their route table into the executor; handles its own failures. It is
// the last step, so every store is in its slot when the nodes are built.
using FlowLoader = std::function<void(const FlowLoad&)>;

// The flow load of the running service: runs it on the runtime and waits
// here (the start-up thread) until it is done.
void load_flow_on_runtime(const FlowLoad& load);

struct BootstrapInputs {
    std::filesystem::path data_dir;
    // What release management reads of the configuration: the
    // `environment`, `versions` and `git` sections and the `vars:` map.
    ReleaseSettings release;
    std::map<std::string, std::string> config_vars;
    // The service's runtime, where the flow load runs; the lanes too when
    // `lane_runtimes` is empty.
    boost::asio::any_io_executor runtime;
    // Where the lanes run, one thread each (`ExecutorParts::lane_runtimes`).
    std::vector<boost::asio::any_io_executor> lane_runtimes;
    // The pool for blocking work: the trace and dead-letter writes run
    // there, never on a runtime thread.
    store::BlockingRunner blocking;
    // What the sinks report to the back-pressure checks; none until those
    // sinks exist.
    std::shared_ptr<const executor::SinkGauges> gauges;
    StoreSlots slots = process_store_slots();
    // Where invocation runs file flow runs and node calls; none: nowhere.
    std::shared_ptr<executor::InsightRecorder> insight;
    // Handed to the flow load; its `blocking` is where compilation and the
    // version history run.
    deploy::FlowServices services;
    // The registry the configured OpenAPI documents are loaded into, when
    // the caller has handed it to the http nodes already; none: a new one.
    std::shared_ptr<openapi::OpenApiRegistry> openapi;
    // Unset: the engine starts without pipelines.
    FlowLoader load_flow = load_flow_on_runtime;
    // Opens the apps' stores of the data directory (`apps.json`, `apps.db`)
    // and seeds the example apps; handles its own failures. Unset: no apps.
    std::function<void(const std::filesystem::path& data_dir)> apps;
    // Loads the installed packages of the data directory and registers
    // their OpenAPI documents into the engine's registry before the
    // executor is built. Unset: no packages.
    std::function<void(const std::filesystem::path& data_dir, openapi::OpenApiRegistry& registry)> packages;
};

// The running engine as start-up keeps it until shutdown.
struct FlowEngine {
    std::shared_ptr<PipelineExecutor> executor;
    // The counters the engine's invocation runs keep.
    std::shared_ptr<executor::InvocationStats> run_stats;
    // Runs for as long as it is held; none without a trace store.
    std::shared_ptr<store::TraceRetentionTask> trace_retention;
    // The event history's; none while the history is in memory.
    std::shared_ptr<events::EventRetentionTask> event_retention;
};

// Runs on the start-up thread; every store is opened synchronously, and
// only the flow load waits on the runtime. Makes the release manager's
// variables store the process-wide one. Fails only with the error of
// opening `versions.db`.
Result<FlowEngine> bootstrap_pipeline_stores(const TransformConfig& transform, BootstrapInputs inputs);

}  // namespace kelm::pipeline::bootstrap
