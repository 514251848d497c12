// Fills the router's options from the configuration and the runtime.
#include "startup/api_wiring.hpp"

#include <boost/asio/post.hpp>

#include "http/http_message.hpp"
#include "startup/startup_checks.hpp"

namespace kelm::startup {

std::shared_ptr<api::Router> build_api_router(const config::AppConfig& cfg, const std::string& api_token,
                                              const RuntimeParts& parts, boost::asio::thread_pool& blocking) {
    auto security = std::make_shared<api::ApiSecurity>();
    security->bind_addr = trim_ascii(cfg.connector.bind_addr);
    security->cors_origins = cfg.connector.cors_origins;
    security->api_token = api_token;

    auto state = std::make_shared<api::ApiStateData>();
    state->telemetry = parts.store;

    api::RouterOptions options;
    options.state = state;
    options.security = std::move(security);
    options.blocking = [&blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
    auto router = api::build_router(std::move(options));
    // Liveness answers until the health handlers are mounted with the router.
    (void)router->mount("GET", "/api/health", [](api::RouteCall&, api::ReplyFn done) {
        done(http::Response::json(200, R"({"status":"ok"})"));
    });
    return router;
}

}  // namespace kelm::startup
