// Record producers, the connector runtime and what its ordered stop takes.
#include "startup/runtime_phase.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include "assurance/engine/assurance_engine.hpp"
#include "core/module_logger.hpp"
#include "engine/deploy/flow_load.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/pipeline_failure.hpp"
#include "engine/pollers/poller_runner.hpp"
#include "engine/schedule/schedule_runner.hpp"
#include "events/event_catalogue.hpp"
#include "finance/digest/case_digest.hpp"
#include "finance/settings_holder.hpp"
#include "finance/worker/approvals_worker.hpp"
#include "insight/report/report_schedule.hpp"
#include "net/http_client.hpp"
#include "nodes/sink/event_feed.hpp"
#include "nodes/sql/sql_node_pool.hpp"
#include "scheduler/scheduler.hpp"
#include "secrets/master_key.hpp"
#include "sinks/kinds/sink_table.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sources/kinds/runtime_source.hpp"
#include "sources/runtime/schedule_hooks.hpp"
#include "sources/sql/postgres_source.hpp"
#include "sources/sql/sql_cursor_store.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "startup/build_adapters.hpp"
#include "startup/engine_directories.hpp"
#include "startup/logging.hpp"
#include "startup/push_wiring.hpp"
#include "startup/startup_checks.hpp"
#include "telemetry/backfill.hpp"
#include "telemetry/retention.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::startup {
namespace {

// The worker's digest step on the shared reconcile store; a store that
// cannot be had skips the tick's digest.
boost::asio::awaitable<void> case_digest_tick(finance::FinanceConfig settings, boost::asio::any_io_executor blocking,
                                              std::weak_ptr<core::BlockingPool> peers) {
    // The slot is read again on each tick, so a store that appears later is used from the next
    // tick on. The local `store` lives in the coroutine's frame and so remains there until the
    // awaited digest has finished.
    auto store = pipeline::reconcile_store::reconcile_store_slot().get();
    if (!store) co_return;
    co_await finance::run_case_digest_if_due(
        std::move(settings),
        finance::DigestRun{.blocking = std::move(blocking), .peers = std::move(peers), .store = *store});
}

// Binds the executor and the peer pool, so that the worker passes only the settings of the tick.
std::function<boost::asio::awaitable<void>(const finance::FinanceConfig&)> scheduled_case_digest(
    boost::asio::any_io_executor blocking, std::weak_ptr<core::BlockingPool> peers) {
    // A plain lambda that returns the coroutine of `case_digest_tick`, whose parameters are taken
    // by value. Were the lambda itself a coroutine, it would reach `settings` and its captures by
    // reference after a suspension, when they may be gone.
    return [blocking, peers](const finance::FinanceConfig& settings) {
        return case_digest_tick(settings, blocking, peers);
    };
}

// PostgreSQL: the pool when the section is enabled and valid; the sql nodes
// and the query sources (one adapter per schedule group) share it.
std::optional<postgres::PgPool> prepare_postgres(const config::AppConfig& cfg, AdapterList& adapters) {
    // A missing or disabled section is a normal setup and passes without a log line; only an
    // enabled section that yields no pool is worth the warning below.
    if (!cfg.postgres || !cfg.postgres->enabled) return std::nullopt;
    auto pool = postgres::build_postgres_config(*cfg.postgres);
    if (!pool) {
        core::module_logger("kelm_loom")
            ->warn("PostgreSQL unavailable: {}. Running without PG source/sink.", pool.error().chain());
        return std::nullopt;
    }
    pipeline::nodes::sql::set_sql_node_pool(*pool);
    // Converted once ahead of the loop, because the call for every group takes the full query list
    // beside the group itself.
    std::vector<postgres::ClickHouseQuery> queries(cfg.postgres->sources.begin(), cfg.postgres->sources.end());
    for (auto& g : sources::group_queries("postgres", cfg.postgres->sources)) {
        // Appended to the list that `build_adapters` has already filled, so the PostgreSQL
        // adapters follow the ones from there.
        adapters.push_back(std::make_unique<sources::sql::PostgresAdapter>(
            g.name, sql_query_states("postgres", queries, g), *pool, false));
    }
    // Moved out only here, after the nodes and the last adapter were given the pool; an earlier
    // move would hand them an emptied one.
    return std::move(*pool);
}

// A null result is the sign for "no local storage" that the rest of the start-up works with:
// `start_retention` then makes no task, and the backfill is skipped with a warning.
std::shared_ptr<telemetry::TelemetryStore> open_store(const std::filesystem::path& data_dir) {
    const std::string path = (data_dir / "data.db").string();
    // The storage sink hands its rows to the history writer, so that the
    // flow never waits on data.db.
    auto store = telemetry::TelemetryStore::open(path, secrets::master_key(), {.start_writer = true});
    auto log = core::module_logger("kelm_loom");
    if (!store) {
        log->error("SQLite storage unavailable: {}. History, backfill and the storage sink are disabled.",
                   store.error().chain());
        return nullptr;
    }
    log->info("SQLite storage initialized ({})", path);
    return std::make_shared<telemetry::TelemetryStore>(std::move(*store));
}

// What the sink kind table builds from: the sinks' sections and what the
// runtime opened for them.
sinks::kinds::SinkSettings sink_settings(const config::AppConfig& cfg, const RuntimeParts& parts,
                                         const std::filesystem::path& data_dir,
                                         std::optional<postgres::PgPool> postgres_pool,
                                         std::function<void(std::function<void()>)> blocking) {
    // Reads `hub`, `store` and `mapping` from `parts`, so `build_runtime` has to fill these three
    // before it calls this function. Filled later, they would reach the sinks as null pointers.
    sinks::kinds::SinkSettings s;
    s.push.settings = connector::push_settings_of(cfg.connector);
    s.push.queue = cfg.connector.push_queue;
    s.push.data_dir = data_dir;
    s.push.master_key = secrets::master_key();
    // A push dead letter is reported as a pipeline failure, with the event's outcome as the stage.
    // The lambda captures nothing and so does not depend on the lifetime of `parts`.
    s.push.dead_letter_alert = [](const sinks::push::PushDeadLetterEvent& e) {
        pipeline::executor::report_pipeline_failure({.stage = e.outcome,
                                                     .flow = e.pipeline,
                                                     .node_id = e.node_id,
                                                     .node_kind = e.node_kind,
                                                     .source = e.source,
                                                     .machine_id = e.machine_id,
                                                     .message = e.error,
                                                     .invocation_id = e.invocation});
    };
    // The push sink stamps the asset of the mapping routes' table and thins
    // records as `connector.preprocess` says.
    s.mapping = asset_mapping_over(parts.mapping);
    s.preprocess = cfg.connector.preprocess;
    // Captures the hub's shared pointer and not `parts`, which is a local of `build_runtime`: a
    // reference to it would dangle once the runtime has been returned.
    s.hub = [hub = parts.hub](const core::CanonicalMachineData& record) { hub->publish(record); };
    s.store = parts.store;
    s.blocking = std::move(blocking);
    s.nats = cfg.nats;
    s.mqtt = cfg.mqtt;
    s.clickhouse = cfg.clickhouse;
    s.postgres = cfg.postgres;
    // May be empty although `s.postgres` holds a section, namely when that section is disabled or
    // invalid.
    s.postgres_pool = std::move(postgres_pool);
    return s;
}

}  // namespace

// Works in dependency order: adapters and the pool, then hub, store and mapping, then the sinks
// that use them, then the connector, and last the saved sources. Two steps can make it fail, the
// sinks and the connector. It leaves `runtime`, `blocking`, `peer_calls` and `restart_printers`
// unset; the caller fills them before `start_active_instance`, which skips the steps whose
// executors are missing.
Result<RuntimeParts> build_runtime(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& config_path,
                                   std::function<void(std::function<void()>)> blocking) {
    RuntimeParts parts;
    // Adapters keep their files (query cursors, the OPC UA certificate
    // store) under the data directory and read them as they are built.
    sources::set_adapters_data_dir(data_dir);
    AdapterList adapters = build_adapters(cfg);
    auto postgres_pool = prepare_postgres(cfg, adapters);
    const bool postgres_ready = postgres_pool.has_value();
    parts.hub = std::make_shared<connector::DataHub>();
    parts.data_dir = data_dir;
    parts.transform = cfg.transform.value_or(pipeline::TransformConfig{});
    parts.events = pipeline::nodes::sink::make_event_feed();
    // A null store is not an error here: the build goes on and the sinks are given the null
    // pointer.
    parts.store = open_store(data_dir);
    parts.mapping = std::make_shared<connector::MappingStore>(data_dir, connector::load_mapping_table(data_dir));
    // Every sink, push included, is built here from the sink kind table.
    auto built_sinks = sinks::kinds::build_sinks(
        sink_settings(cfg, parts, data_dir, postgres_pool, std::move(blocking)));
    if (!built_sinks) return fail(built_sinks.error());
    parts.sinks = std::make_shared<const sinks::SinkSet>(std::move(*built_sinks));
    // The cast is unchecked and relies on the sink table putting a `PushSink` under the kind
    // `push`. The client taken here is the sink's own, so the backfill and the shutdown work on
    // the same client as live delivery.
    if (const auto& push = parts.sinks->get(sinks::SinkKind::push))
        parts.push = static_cast<const sinks::push_client::PushSink&>(*push).client();

    connector::ConnectorInputs in;
    in.connector = cfg.connector;
    in.data_dir = data_dir;
    if (cfg.mqtt) in.mqtt = *cfg.mqtt;
    if (cfg.clickhouse) in.clickhouse = *cfg.clickhouse;
    // The section is passed on only when its pool could be built. With an enabled section whose
    // URL is refused, the connector is created as if PostgreSQL were not configured, so the two
    // never disagree.
    if (postgres_ready) in.postgres = *cfg.postgres;
    in.postgres_pool = std::move(postgres_pool);
    in.adapters = std::move(adapters);
    in.hub = parts.hub;
    auto created = connector::Connector::create(std::move(in));
    if (!created) return fail(created.error());
    parts.connector = std::shared_ptr<connector::Connector>(std::move(*created));
    parts.backfill = std::make_shared<telemetry::Backfill>();

    // The cron scheduler, then the sources added at run time: a scheduled
    // source registers with the scheduler as it is restored.
    parts.scheduler = std::make_shared<scheduler::Scheduler>();
    parts.connector->set_config_path(config_path);
    parts.connector->set_schedule_hooks(connector::schedule_hooks_for(parts.scheduler));
    // Has to follow `set_schedule_hooks`: a saved source with a schedule such as `0 * * * *` would
    // otherwise find no scheduler to register with. A source that cannot start does not fail the
    // build.
    parts.connector->restore_runtime_sources(
        sources::kinds::load_runtime_sources(parts.connector->runtime_sources_path()));
    return parts;
}

// Nothing is flushed here. The result is a list of closures, and a sink starts draining when the
// shutdown calls its closure. Each closure shares ownership of its sink, which therefore stays
// alive until the list is dropped, even if `RuntimeParts` goes first.
ShutdownSinks sink_flushes(const std::shared_ptr<const sinks::SinkSet>& set) {
    using sinks::SinkKind;
    static constexpr SinkKind kOrder[] = {SinkKind::clickhouse, SinkKind::postgres, SinkKind::nats, SinkKind::mqtt,
                                          SinkKind::storage,    SinkKind::hub,      SinkKind::push};
    // A sink kind added to the enumeration without a place in this order stops the build, instead
    // of being left out of the shutdown flush unnoticed.
    static_assert(std::size(kOrder) == sinks::kSinkKindCount);
    ShutdownSinks out;
    if (!set) return out;
    for (const SinkKind kind : kOrder) {
        const std::shared_ptr<sinks::Sink>& sink = set->get(kind);
        // Kinds that were not built leave no gap, so the list can be shorter than `kOrder`.
        if (!sink) continue;
        out.push_back([sink] {
            // A sink with nothing to drain returns no future. It gets one that is already
            // fulfilled, so the shutdown can wait on every entry in the same way.
            if (auto drained = sink->drain()) return std::move(*drained);
            std::promise<void> done;
            done.set_value();
            return done.get_future();
        });
    }
    return out;
}

namespace {

// The catch-up of a promoted node: what the active node may have changed in
// the state directory while this one stood by takes effect now.
void catch_up(const RuntimeParts& parts) {
    events::event_catalogue()->load_event_type_files();
    // The hook is unset until the service has its printers running, and calling an empty
    // `std::function` throws.
    if (parts.restart_printers) parts.restart_printers();
    // Held in a local until the wait below is over, because the load is given references into the
    // executor and the flow services.
    const auto engine = parts.engine->get();
    if (!engine.executor || !engine.flow_services || !parts.runtime) return;
    // The load runs on the runtime, as at engine start; its outcome is logged there.
    auto loaded = boost::asio::co_spawn(parts.runtime,
                                        pipeline::deploy::load_or_seed_flow(*engine.executor, *engine.flow_services,
                                                                            parts.transform, parts.data_dir),
                                        boost::asio::use_future);
    // The wait keeps `engine` and `parts` valid for the coroutine and makes sure the flow is
    // loaded before the runners start. On a thread of `runtime` it could block the very thread
    // that has to run the load. `wait` does not rethrow, so an exception from the load remains in
    // the future and the promotion continues.
    loaded.wait();
}

// A promoted node runs the run-time sources the file names, no others.
void match_runtime_sources(connector::Connector& connector) {
    auto wanted = sources::kinds::load_runtime_sources(connector.runtime_sources_path());
    // The call returns the sources it could not start. Each is logged under its key, for example
    // `mqtt:m` when there is no mqtt section, and none of them stops the promotion.
    for (const auto& [key, error] : connector.match_runtime_sources(std::move(wanted)))
        core::module_logger("kelm_loom")->error("HA: runtime source '{}' not started: {}", key, error.chain());
}

}  // namespace

// The order matters for a promoted node: the flow is caught up before its runners are spawned, and
// the run-time sources are matched after the connector has started. Without an engine or
// executors, as in the unit tests, only the connector, the backfill and the promotion steps have
// work to do.
void start_active_instance(const RuntimeParts& parts, bool promoted) {
    if (promoted) catch_up(parts);
    // Read after the catch-up, and null as long as the flow engine has not started.
    const auto executor = parts.engine->get().executor;
    if (executor && parts.runtime) {
        pipeline::schedule::spawn_schedule_runner(parts.runtime, executor);
        pipeline::pollers::spawn_poller_runner(parts.runtime, executor);
    }
    // Line assurance asks for the two executors but not for a running flow engine, so `executor`
    // may be null at this point.
    if (parts.runtime && parts.blocking)
        assurance::AssuranceEngine::restore(executor, {.runtime = parts.runtime, .blocking = parts.blocking});
    if (executor && parts.runtime) {
        if (const auto services = parts.engine->get().flow_services) {
            // The worker blocks on the flow services' pool, not on `parts.blocking`. `settings` is
            // a function, so the worker can ask for the current finance settings whenever it needs
            // them and is not tied to those of the start.
            finance::spawn_finance_worker(
                parts.runtime, finance::WorkerParts{.executor = executor,
                                                    .blocking = services->blocking,
                                                    .settings = [] { return finance::finance_settings(); },
                                                    .digest = scheduled_case_digest(services->blocking,
                                                                                    parts.peer_calls)});
        }
    }
    // Only the active instance mails the monthly report.
    if (parts.runtime && parts.blocking)
        insight::start_report_schedule(parts.runtime, parts.blocking, parts.peer_calls);
    auto& connector = *parts.connector;
    auto log = core::module_logger("kelm_loom::connector");
    if (connector.running()) {
        log->warn("Connector already running");
    } else {
        log->info("Starting connector '{}': {} adapters, {}ms poll interval, {}ms read deadline", connector.name(),
                  connector.adapter_count(), connector.timing().poll_interval_ms(),
                  connector.timing().read_timeout_ms());
        connector.start();
    }
    // Store and push client may both be null or unsuited here; the call checks them itself and
    // logs why a configured replay does not start.
    if (parts.backfill)
        start_configured_backfill(connector.config().backfill, parts.store, parts.push, *parts.backfill);
    if (promoted) match_runtime_sources(connector);
}

std::unique_ptr<telemetry::RetentionTask> start_retention(const config::AppConfig& cfg, const RuntimeParts& parts) {
    if (!parts.store) return nullptr;
    // Without a `storage` section the defaults of `StorageConfig` apply, so retention runs
    // unconfigured as well.
    const connector::StorageConfig storage = cfg.storage.value_or(connector::StorageConfig{});
    return std::make_unique<telemetry::RetentionTask>(
        *parts.store,
        telemetry::RetentionLimits{.retention_days = storage.retention_days, .max_size_mb = storage.max_size_mb});
}

// The executor and the draft save are taken from the engine slot at the moment of this call. It
// therefore belongs after the engine's start: an engine put into the slot later would not be wound
// down.
ShutdownParts shutdown_parts(const RuntimeParts& parts, BlockingRun blocking) {
    ShutdownParts out;
    out.scheduler = parts.scheduler;
    out.connector = parts.connector;
    out.executor = parts.engine->get().executor;
    out.save_draft = parts.engine->draft_save();
    out.blocking = std::move(blocking);
    out.push = push_shutdown_over(parts.push);
    out.sinks = sink_flushes(parts.sinks);
    return out;
}

}  // namespace kelm::startup
