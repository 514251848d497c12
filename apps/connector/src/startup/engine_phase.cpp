#include "startup/engine_phase.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "api/routes/apps.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/store/apps_definitions.hpp"
#include "apps/store/open_app_stores.hpp"
#include "collab/draft_store.hpp"
#include "collab/room.hpp"
#include "packages/installed_packages.hpp"
#include "packages/installed_subflows.hpp"
#include "packages/packages_settings.hpp"
#include "engine/compile/node_builders.hpp"
#include "engine/dead_letters/replay_claims.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/invocation_stats.hpp"
#include "engine/executor/sink_gauges.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/sql/sql_node_pool.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "engine/pollers/imap_poll.hpp"
#include "engine/pollers/sftp_poll_service.hpp"
#include "nodes/sink/sink_delivery.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "finance/settings_holder.hpp"
#include "secrets/secret_providers.hpp"
#include "startup/engine_directories.hpp"
#include "startup/alert_startup.hpp"
#include "startup/insight_startup.hpp"
#include "startup/mock_adapters.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::startup {

Result<pipeline::bootstrap::FlowEngine> start_flow_engine(const config::AppConfig& cfg,
                                                          const std::filesystem::path& data_dir,
                                                          const RuntimeParts& parts,
                                                          boost::asio::any_io_executor runtime,
                                                          boost::asio::any_io_executor blocking,
                                                          std::vector<boost::asio::any_io_executor> lane_runtimes) {
    const pipeline::TransformConfig transform = cfg.transform.value_or(pipeline::TransformConfig{});
    pipeline::bootstrap::BootstrapInputs in;
    in.data_dir = data_dir;
    in.runtime = std::move(runtime);
    in.lane_runtimes = std::move(lane_runtimes);
    in.blocking = [blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
    in.release = {.environment = cfg.environment,
                  .versions = cfg.versions,
                  .git = cfg.git,
                  .promotion = cfg.promotion,
                  .connector_name = cfg.connector.name,
                  .data_dir = data_dir};
    in.config_vars = cfg.vars;
    // The dedupe and lookup nodes' store work runs on the same pool.
    in.services.builders = pipeline::compile::default_node_builders(blocking);
    in.services.blocking = std::move(blocking);
    // Reconcile reports clear their cases as `finance.cases.auto_clear` says.
    pipeline::compile::use_reconcile_auto_clear(
        in.services.builders, [] { return finance::finance_settings().cases.auto_clear; },
        in.services.blocking);
    // The http and soap nodes of every deploy share one outbound environment
    // (permits, allowlists, token cache) and the registry the configured
    // OpenAPI documents are loaded into.
    auto node_env = pipeline::node_env::NodeEnv::create(pipeline::executor::executor_settings_from(transform));
    if (!node_env) return std::unexpected(std::move(node_env.error()));
    in.openapi = std::make_shared<pipeline::openapi::OpenApiRegistry>();
    // The installed packages are checked against the configured trust
    // rules, and their OpenAPI documents join the same registry.
    packages::set_packages_settings(cfg.packages);
    in.packages = packages::start_installed_packages;
    // The app store opens before the flow loads, and the versions it
    // records carry its document.
    in.apps = [](const std::filesystem::path& dir) {
        apps::open_app_stores(dir, {.open_records = [](const std::filesystem::path& d) {
                                        apps::records::open_app_records(d);
                                    }});
    };
    api::routes::AppsApi::set_record_purge(
        [](std::string_view app_id) -> std::expected<std::uint64_t, std::string> {
            auto purged = apps::records::purge_app_records(app_id);
            if (!purged) return std::unexpected(purged.error().message);
            return *purged;
        });
    release::versions::set_apps_definitions(std::make_shared<apps::AppsFileDefinitions>());
    // The mock registry mocks.json and the flow fill: the flow check, the
    // flow services synchronisation and mocked nodes all reach that one.
    in.services.mocks = flow_mock_services(mock::mock_services());
    auto http_shared = pipeline::nodes::http::http_node_shared(node_env->state->http, in.openapi);
    http_shared.mocks = node_mock_services(mock::mock_services());
    pipeline::compile::use_http_nodes(in.services.builders, std::move(http_shared));
    // The SFTP and IMAP sources' polls and the sftp node expand references
    // and judge hosts in the same outbound environment; mock folders live
    // under the data directory.
    pipeline::pollers::install_polled_sources(
        {.sftp = pipeline::sftp_source::make_sftp_poll({node_env->state->http, data_dir, in.services.blocking}),
         .imap = pipeline::pollers::imap_source_poll(node_env->state->http, in.services.blocking)});
    pipeline::compile::use_sftp_nodes(in.services.builders, {node_env->state->http, data_dir, in.services.blocking});
    // The outputs open are the sinks start-up built, the same ones sink
    // nodes deliver to: the seed's default sinks and the deploy warnings
    // follow them.
    in.services.outputs.sinks = parts.sinks ? parts.sinks->built() : sinks::SinkKinds{};
    in.services.outputs.trusted_proxies = !cfg.auth.trusted_proxies.empty();
    // Webhook signature secrets: `${secret:...}` through the installed
    // providers (local file, Vault), any other name from the environment.
    in.services.resolve_ref = [](std::string_view ref) { return secrets::secret_value_or_env(ref); };
    // `pkg:` calls resolve against the installed index as it is at each check.
    in.services.packages = std::make_shared<const packages::InstalledSubflows>();
    // The printer nodes' warnings ask the running registry.
    in.services.printers = running_printer_directory();
    // The lookup nodes' warnings ask the lookup store.
    in.services.lookups = running_lookup_tables();
    // The runtime phase keeps the `postgres:` pool in the sql nodes' slot;
    // deploys ask it, so a pool filled or emptied later is seen too.
    in.services.postgres_pool = [] { return pipeline::nodes::sql::sql_node_pool() != nullptr; };
    // Sink nodes deliver to the sinks start-up built; business events go to
    // the live event feed, their history writes to the pool.
    in.services.builders.make.sink = pipeline::compile::sink_node_constructor(
        std::make_shared<pipeline::nodes::sink::SinkSetTargets>(parts.sinks, parts.events, in.blocking));
    // Back-pressure: the engine asks the running sinks whether a record's
    // route reaches a full one.
    in.gauges = pipeline::executor::sink_gauges_over(parts.sinks);
    // Failure alerts name the flow and node; runs and calls reach the
    // insight store once start-up has opened it.
    prepare_alert_node_index(in);
    prepare_insight_recording(in);
    auto flow_services = std::make_shared<const pipeline::deploy::FlowServices>(in.services);
    auto engine = pipeline::bootstrap::bootstrap_pipeline_stores(transform, std::move(in));
    if (!engine) return std::unexpected(std::move(engine.error()));
    parts.connector->set_executor(engine->executor);
    // One claim table for the whole process: single and bulk replays,
    // through the API or MCP, must see each other's claims.
    parts.engine->set({.executor = engine->executor,
                       .run_stats = engine->run_stats,
                       .replay_claims = pipeline::dead_letters::ReplayClaims::create(),
                       .flow_services = std::move(flow_services)});
    // The shared draft's last changes reach its file before the service
    // exits; a room nobody opened has nothing to write.
    parts.engine->set_draft_save([weak = std::weak_ptr(engine->executor)] {
        const auto executor = weak.lock();
        if (!executor) return;
        const auto room = executor->started_collab_room();
        if (!room) return;
        room->flush_saves();
        collab::DraftStore::save(*room);
    });
    return engine;
}

}  // namespace kelm::startup
