// Fills the router's options from the configuration and the runtime.
#include "startup/api_wiring.hpp"

#include <boost/asio/post.hpp>

#include "api/connector_health.hpp"
#include "api/dashboard.hpp"
#include "api/mcp/mcp_server.hpp"
#include "api/routes/mock.hpp"
#include "api/routes/routes.hpp"
#include "api/standby_gate.hpp"
#include "core/ha_status_slot.hpp"
#include "ha/ha_handle.hpp"
#include "opcua_server/runtime/opcua_server_runtime.hpp"
#include "startup/alert_startup.hpp"
#include "startup/engine_handles.hpp"
#include "startup/insight_startup.hpp"
#include "startup/push_wiring.hpp"
#include "startup/siem_startup.hpp"
#include "startup/startup_checks.hpp"

namespace kelm::startup {

std::shared_ptr<api::HealthSource> build_health_source(const RuntimeParts& parts) {
    api::ConnectorHealthHooks hooks;
    add_push_health_hooks(hooks, parts.sinks, parts.push);
    hooks.engine = engine_counters_hook(parts.engine);
    hooks.opcua_server = [] { return opcua_server::OpcuaServerSlot::status_json(); };
    hooks.health_report = health_report_document;
    if (auto handle = core::shared_ha_status()) hooks.ha = api::ha_view(std::move(handle));
    return api::make_connector_health(parts.connector, std::move(hooks));
}

std::shared_ptr<api::Router> build_api_router(const config::AppConfig& cfg, const std::string& api_token,
                                              iam::IdentityStores identity, std::shared_ptr<iam::OidcClient> oidc,
                                              const RuntimeParts& parts, boost::asio::thread_pool& blocking,
                                              std::weak_ptr<core::BlockingPool> access_lane,
                                              std::weak_ptr<core::BlockingPool> refresh_lane,
                                              std::weak_ptr<core::BlockingPool> peer_calls) {
    auto security = std::make_shared<api::ApiSecurity>();
    security->bind_addr = trim_ascii(cfg.connector.bind_addr);
    security->cors_origins = cfg.connector.cors_origins;
    security->iam->api_token = api_token;
    security->iam->stores = std::move(identity);
    security->iam->auth = cfg.auth;
    security->iam->oidc = std::move(oidc);
    // Validation has refused any entry that is not an address or block.
    if (auto proxies = core::IpBlockList::parse(cfg.auth.trusted_proxies, "auth.trusted_proxies"))
        security->trusted_proxies = std::move(*proxies);
    // A public mock answers without a token; the flow's service decides
    // when the flow and mocks.json both define the name.
    security->is_public_mock = api::routes::is_public_mock_service;

    auto state = std::make_shared<api::ApiStateData>();
    state->telemetry = parts.store;
    state->push = parts.push;
    // The flow engine's routes answer 503 until start-up fills the slot.
    state->engine = engine_slots_over(parts.engine);
    state->backfill = parts.backfill;
    state->config = std::make_shared<const config::AppConfig>(cfg);
    state->connector = parts.connector;
    state->config_path = parts.connector->config_path();
    state->mapping = parts.mapping;
    state->events = parts.events;
    state->runtime = parts.runtime;
    state->blocking = blocking.get_executor();
    state->peer_calls = std::move(peer_calls);
    state->health = build_health_source(parts);
    state->metrics = insight_metrics_source(cfg, MetricsFeeds{sla_breaches, siem_metrics_counters});

    api::RouterOptions options;
    options.state = state;
    options.security = std::move(security);
    options.blocking = [&blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
    // Caller checks and audit rows on threads of their own, so that long
    // routes holding the pool above never keep other callers at the door.
    // Once the lane has ended at shutdown, late work goes to the pool.
    options.access_lane = [access_lane = std::move(access_lane), &blocking](std::function<void()> work) {
        if (const auto lane = access_lane.lock())
            lane->post(std::move(work));
        else
            boost::asio::post(blocking, std::move(work));
    };
    // Session refreshes wait for the identity provider one at a time on a
    // thread of their own, so a slow provider never holds the pool above.
    // Once the lane has ended at shutdown, a late check refreshes where it runs.
    options.refresh_lane = [refresh_lane = std::move(refresh_lane)](std::function<void()> work) {
        if (const auto lane = refresh_lane.lock())
            lane->post(std::move(work));
        else
            work();
    };
    options.mcp_enabled = cfg.connector.mcp.enabled;
    options.mcp_read_only = cfg.connector.mcp.read_only;
    if (options.mcp_enabled) {
        api::mcp::McpServerOptions mcp;
        mcp.state = state;
        mcp.read_only = cfg.connector.mcp.read_only;
        // Each MCP request is a task of its own, never on a connection thread.
        mcp.run = options.blocking;
        // Tool calls wait on the service's executor; their audit rows are
        // written on the pool.
        mcp.tools = parts.runtime ? parts.runtime : boost::asio::any_io_executor(blocking.get_executor());
        mcp.blocking = boost::asio::any_io_executor(blocking.get_executor());
        options.mcp = std::make_shared<api::mcp::McpServer>(std::move(mcp));
    }
    // Only with high availability: a node that is not active refuses work.
    if (auto handle = core::shared_ha_status())
        options.standby_gate = [handle](const http::Request& request) { return api::standby_gate(*handle, request); };
    // Paths outside /api and /mcp are the embedded dashboard's.
    options.dashboard = [](http::Request&, std::string_view raw_path, api::ReplyFn done) {
        done(api::serve_dashboard(raw_path));
    };
    return api::routes::build_router(std::move(options));
}

}  // namespace kelm::startup
