// Start-up phases, serving and the ordered shutdown. Subsystems this build
// does not carry keep their place in the order: the fatal ones stop the
// start-up with a clear message, the optional ones warn.
#include "startup/service.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "config/load/state_dir.hpp"
#include "core/blocking_pool.hpp"
#include "core/code_pages.hpp"
#include "core/module_logger.hpp"
#include "core/process_end.hpp"
#include "finance/settings_holder.hpp"
#include "finance/worker/approvals_worker.hpp"
#include "finance/worker/resume_approval.hpp"
#include "http/http_server.hpp"
#include "iam/oidc/oidc_client.hpp"
#include "iam/store/identity_stores.hpp"
#include "opcua_server/runtime/opcua_server_runtime.hpp"
#include "scheduler/scheduler_driver.hpp"
#include "secrets/master_key.hpp"
#include "startup/alert_startup.hpp"
#include "startup/api_wiring.hpp"
#include "startup/ended_pool.hpp"
#include "startup/engine_phase.hpp"
#include "startup/ha_startup.hpp"
#include "startup/insight_startup.hpp"
#include "startup/logging.hpp"
#include "startup/printer_startup.hpp"
#include "startup/runtime_phase.hpp"
#include "startup/runtime_threads.hpp"
#include "startup/shutdown_all.hpp"
#include "siem/siem_service.hpp"
#include "startup/siem_startup.hpp"
#include "startup/startup_checks.hpp"
#include "startup/stop_request.hpp"
#include "telemetry/backfill.hpp"
#include "telemetry/retention.hpp"

namespace kelm::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Error with_cause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.causes.push_back(cause.message);
    for (const auto& c : cause.causes) e.causes.push_back(c);
    return e;
}

constexpr std::string_view kOpcuaServerFailed = "cannot start the OPC-UA server (opcua_server)";

// Each call to a peer is bounded by its own client's time-out (10 to 20 s),
// so past this many at once calls queue rather than start more threads.
constexpr std::size_t kPeerCallThreads = 32;

// The running OPC UA server, stopped at the latest when the start-up or the
// service ends.
struct OpcuaServerRun {
    std::optional<opcua_server::OpcuaServerHandle> handle;
    void stop() {
        if (handle) opcua_server::stop_opcua_server(*handle);
        handle.reset();
    }
    ~OpcuaServerRun() { stop(); }
};

}  // namespace

std::string error_report(const Error& error) {
    std::string out = "Error: " + error.message + "\n";
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (error.causes.size() == 1) return out + "    " + error.causes.front() + "\n";
    for (std::size_t i = 0; i < error.causes.size(); ++i) out += fmt::format("    {}: {}\n", i, error.causes[i]);
    return out;
}

namespace {

// The status the process ends with; a failure is reported first.
int exit_status(const Result<void>& outcome) {
    if (outcome) return 0;
    std::cerr << error_report(outcome.error());
    return 1;
}

}  // namespace

Result<void> run_service(const ServiceOptions& options) {
    // Configuration, then logging: nothing is logged before this point.
    auto loaded = config::load_app_config(options.config_path);
    if (!loaded) {
        // The key path of a value the reader refused leads the message, as
        // --check-config shows it; the report prints the message alone.
        Error error = std::move(loaded.error());
        error.message = error.with_path();
        error.path.clear();
        return fail(std::move(error));
    }
    const config::AppConfig& cfg = *loaded;
    init_logging(cfg.logging.level);
    auto log = core::module_logger("kelm_loom");
    // Every finance reader copies the section from here from now on.
    finance::install_finance_settings(cfg.finance);

    // State directory.
    const std::filesystem::path state_dir = cfg.connector.data_dir.value_or(".");
    if (auto r = config::prepare_state_dir(state_dir); !r) return fail(r.error());
    // Held until the process ends.
    auto state_dir_lock = config::lock_state_dir(state_dir);
    if (!state_dir_lock) return fail(state_dir_lock.error());
    record_state_dir(state_dir);
    log->info("State directory: {}", state_dir.string());

    // Master key.
    if (auto key = secrets::MasterKey::load(); !key) return fail(key.error());

    // API token, exposure warning and the announcement.
    auto token = config::ensure_api_token(cfg.connector.api_token, state_dir);
    if (!token) return fail(token.error());
    const std::string bind_addr = trim_ascii(cfg.connector.bind_addr);
    if (!is_loopback(bind_addr)) {
        log->warn(
            "API bound to {}: reachable from the network. Every /api/* route except /api/health and /api/ready "
            "requires the bearer token; put TLS in front (reverse proxy) before exposing it beyond a trusted LAN.",
            bind_addr);
    }
    const std::string address = http::listen_address(bind_addr, cfg.connector.health_check_port);
    log->info("KelmLoom starting: '{}' on {}", cfg.connector.name, address);

    // The runtime: from its start the flow engine's lanes run on it. It is
    // declared before the blocking pool so that it outlives it: a pool job
    // still queued at exit holds the runtime's executor until the pool
    // destroys it.
    RuntimeThreads runtime;
    // The pool for blocking work: the storage sink's inserts, and from its
    // start the flow engine's store writes, run on it.
    asio::thread_pool blocking_pool(4);
    const BlockingRun blocking = [&blocking_pool](std::function<void()> work) {
        asio::post(blocking_pool, std::move(work));
    };
    // Calls that wait on a peer (alert channels, the health report, report
    // and digest mails, the routes that call an identity provider or a
    // remote instance) run here, so that a slow peer never holds the pool
    // above, where credential checks and SQLite writes wait. It ends before
    // that pool is joined, while the runtime still runs.
    EndedPool peer_calls(kPeerCallThreads);

    // Sources, local store, outputs, the connector runtime, SIEM export, high
    // availability and the OPC UA server, in this order; what this build
    // lacks warns or, where its failure would stop the service, stops it.
    auto built = build_runtime(cfg, state_dir, options.config_path, blocking);
    if (!built) return fail(built.error());
    RuntimeParts parts = std::move(*built);

    // Raised alerts reach the configured channels from here on (and SIEM and
    // the alert log once they are up); before, they are only logged. The
    // sinks built above already run: a push the endpoint refuses while high
    // availability waits for its lease store is alerted.
    start_alert_delivery(cfg, runtime.service_io.get_executor(), blocking_pool.get_executor(), peer_calls.weak());

    // SIEM export: its workers run beside the runtime's threads, and every
    // later start-up line may already feed its logs stream.
    start_siem_export(cfg);
    // A start-up that fails from here on still sends what the export holds
    // (the lines before the failure), within the export's bounded stop; the
    // ordered shutdown below stops it itself, after every other stage.
    struct SiemStopOnFailure {
        bool armed = true;
        ~SiemStopOnFailure() {
            if (armed) (void)siem::stop_siem_export();
        }
    } siem_stop_on_failure;

    // With high availability this node starts as a standby: the lease and
    // its handle now, the competition once the listener is bound.
    auto ha_setup = set_up_high_availability(cfg);
    if (!ha_setup) return fail(ha_setup.error());

    // The read-only OPC UA server opens once high availability is set up, so
    // a start-up that fails there never listened; its own failure stops the
    // start-up. A later failure still stops its tasks on the way out.
    OpcuaServerRun opcua;
    if (cfg.opcua_server && cfg.opcua_server->enabled) {
        auto started =
            opcua_server::start_opcua_server(*cfg.opcua_server, cfg.connector.name, state_dir, parts.hub->subscribe());
        if (!started) return fail(with_cause(std::string(kOpcuaServerFailed), started.error()));
        opcua.handle = std::move(*started);
    }

    // Printers, after the OPC UA server and the assurance settings and
    // before the flow engine whose printer nodes dispatch to them.
    auto printers = PrinterServices::start(cfg, state_dir, runtime.service_io.get_executor(), blocking_pool.get_executor());

    // Flow engine: its stores, the executor and the flow; only an
    // unopenable version store stops the service.
    auto engine = start_flow_engine(cfg, state_dir, parts, runtime.service_io.get_executor(), blocking_pool.get_executor(),
                                    runtime.lane_executors());
    if (!engine) return fail(with_cause(std::string(kFlowEngineFailed), engine.error()));
    start_insight_store(cfg, state_dir, *engine->executor, runtime.service_io.get_executor(),
                        blocking_pool.get_executor());
    start_failure_summaries(runtime.service_io.get_executor());

    // Identity stores: auth.db and audit.db must open; their retention pass
    // runs at once and then hourly until shutdown.
    auto identity = iam::open_identity_stores(state_dir, secrets::master_key());
    if (!identity) return fail(identity.error());
    // Single sign-on's provider client (10 s per request, no redirects) is
    // part of the identity state: without it the service does not start.
    std::shared_ptr<iam::OidcClient> oidc;
    if (cfg.auth.oidc) {
        auto client = iam::OidcClient::create(*cfg.auth.oidc);
        if (!client) return fail(with_cause(std::string(iam::kIdentityStoresFailed), client.error()));
        oidc = std::move(*client);
    }
    connect_siem_audit(*identity->audit);
    iam::IdentityPurgeTask identity_purge(*identity, cfg.auth.audit.retention_days);
    if (oidc) log->info("OIDC single sign-on enabled (auth.oidc)");

    scheduler::SchedulerDriver cron(runtime.service_io, parts.scheduler);
    parts.runtime = runtime.service_io.get_executor();
    parts.blocking = blocking_pool.get_executor();
    parts.peer_calls = peer_calls.weak();
    // Without high availability this node is the active instance from the
    // start; with it, from its promotion, which starts the printers again.
    parts.restart_printers = [&] {
        printers->restart(cfg, state_dir, runtime.service_io.get_executor(), blocking_pool.get_executor());
    };
    auto activate = [&cron, &parts](bool promoted) {
        start_active_instance(parts, promoted);
        cron.start();
    };
    if (!*ha_setup) activate(false);
    auto retention = start_retention(cfg, parts);
    start_health_reporter(cfg, build_health_source(parts), runtime.service_io.get_executor(),
                          blocking_pool.get_executor(), peer_calls.weak());

    // SIGINT and SIGTERM are both the console's Ctrl+C; caught from here on,
    // before the listener is announced.
    StopRequest stop;
    asio::signal_set signals(runtime.service_io, SIGINT, SIGTERM);
    signals.async_wait([&stop, log](const boost::system::error_code& ec, int) {
        if (ec) return;  // cancelled: the start-up failed before serving
        log->info("Received Ctrl+C — shutting down");
        stop.request();
    });
    // Blocking handler work (SQLite) runs off the server's threads; caller
    // checks and audit rows run on a lane of their own, and so does a session
    // renewal that waits for the identity provider.
    EndedPool access_lane(2);
    EndedPool refresh_lane(1);
    auto router = build_api_router(cfg, *token, *identity, oidc, parts, blocking_pool, access_lane.weak(),
                                   refresh_lane.weak(), peer_calls.weak());
    // Eight connections to a connection thread before the next: sixteen
    // keep-alive clients then share two threads, which each find more work
    // between waits (a thread woken for every request cost the record path
    // about a third more processor time), and sixty-four spread over every
    // thread of a machine of up to eight processors.
    http::ServerLimits limits;
    limits.connections_per_thread = 8;
    auto bound = http::HttpServer::bind(runtime.service_io, address, router, limits, &runtime.connections);
    // The sources, the engine and their timers run already: unwound from
    // here, the runtime's contexts would go while their handlers still hold
    // work for each other. The report is written and the process ends, as
    // after a drain that gave up.
    if (!bound) {
        const int status =
            exit_status(fail(with_cause(fmt::format("cannot bind HTTP server to {}", address), bound.error())));
        // What was logged before reaches the SIEM sinks (the export's workers
        // join within its bound); the process then ends as it is.
        siem_stop_on_failure.armed = false;
        (void)siem::stop_siem_export();
        core::end_process_now(status);
    }
    auto& server = *bound;
    log->info("HTTP server listening on {}", address);
    server->start();
    // The API serves in every role while the node competes for the lease.
    std::optional<HaTasks> ha_tasks;
    if (*ha_setup)
        ha_tasks.emplace(std::move(**ha_setup), runtime.service_io.get_executor(), [&activate] { activate(true); },
                         [&stop](std::string reason) { stop.request(std::move(reason)); });
    // Start-up is over: the code only it ran need not stay resident.
    const std::size_t code_bytes = core::hand_back_code_pages();
    log->debug("Start-up done: {} MB of read-only code and constants left to the page cache", code_bytes >> 20);

    const auto stop_reason = stop.wait();
    // No promotion may start what the shutdown is about to stop.
    if (ha_tasks) ha_tasks->stop_standby();

    // Ordered shutdown: the listener stops taking work first, then the cron
    // jobs, the sources, the engine and the outputs wind down (on this
    // thread, while the runtime's threads still run the engine's lanes), then
    // the server gets its last 2 s.
    server->shutdown();
    cron.stop();
    // The approvals worker posts its sweeps to the blocking pool, which is
    // joined below: it ends first.
    if (!finance::stop_finance_worker(10s)) log->warn("The approvals worker did not stop within 10 s");
    // The replay keeps its checkpoint; it must not race the push queue's
    // last writes.
    if (parts.backfill) parts.backfill->stop();
    // No cleanup batch may hold the store's connection while the history
    // writer flushes.
    retention.reset();
    const ShutdownEnd ended = shutdown_all(shutdown_parts(parts, blocking));
    // A resumed approval's outcome is written through the blocking pool once
    // its record settles, which the engine's shutdown has made happen.
    if (!finance::wait_for_resume_outcomes(5s))
        log->warn("The outcomes of resumed approvals were not recorded within 5 s");
    // The engine has run out: what it queued for the printers is served.
    printers->shutdown();
    // After the push queue is persisted: the server's two tasks, 3 s each.
    opcua.stop();
    // Nothing is processed any more: a leader gives the lease up so the
    // other node takes over at once. A lane the drain gave up on, or a sink
    // still flushing, goes on delivering until the process ends: the lease
    // is kept until then (the session or the key's time to live frees it),
    // so that the other node does not deliver beside them.
    if (ha_tasks) {
        if (ended.drained && ended.sinks_flushed)
            ha_tasks->stop();
        else
            ha_tasks->stop_standby();
    }
    // What the engine recorded last reaches insight.db.
    final_insight_maintenance(blocking_pool.get_executor());
    // After every other stage, so that their warnings are among what is sent.
    siem_stop_on_failure.armed = false;
    const bool siem_ended = siem::stop_siem_export();
    server->wait(2s);
    stop_alert_delivery();
    // Before the pool: what a call to a peer goes on to do (a route's audit
    // row) is posted to the pool, and its caller resumes on the runtime.
    peer_calls.end();
    // Before the refresh lane, where a check may hand its renewal, and the
    // pool, where late work goes once the lane has ended.
    access_lane.end();
    // Before the pool: what a renewed session's check goes on to do (its
    // audit row) is posted there once the access lane has ended.
    refresh_lane.end();
    blocking_pool.join();
    log->info("Shutdown complete");
    // A demoted node exits with a failure so its supervisor starts it again,
    // as a standby.
    Result<void> outcome = stop_reason ? fail("stopped: " + *stop_reason) : Result<void>{};
    // A lane the drain gave up on runs on and may still hand work to what
    // is torn down from here (the blocking pool, the connector, whose poll
    // loops may wait for room in that lane): it ends with the process.
    // A SIEM worker still inside a send, or a sink's flush still writing to
    // its peer, would meet the process's exit handlers tearing down what it
    // uses: they end with the process too.
    if (!ended.drained || !ended.sinks_flushed || !siem_ended) {
        if (!ended.drained) log->warn("Flow lanes still busy after the shutdown drain end with the process");
        if (!ended.sinks_flushed)
            log->warn("Sink flushes still running after the shutdown deadline end with the process");
        if (!siem_ended) log->warn("SIEM export workers still sending after their stop end with the process");
        core::end_process_now(exit_status(outcome));
    }
    return outcome;
}

int kelm_main(std::span<const std::string> args) {
    auto line = read_command_line(args, std::cout, std::cerr);
    if (auto* exit = std::get_if<ExitNow>(&line)) {
        std::cout.flush();
        return exit->status;
    }
    const auto& options = std::get<ServiceOptions>(line);
    if (options.check_only) {
        std::cout.flush();
        return config::run_check_config(options.config_path);
    }
    return exit_status(run_service(options));
}

}  // namespace kelm::startup
