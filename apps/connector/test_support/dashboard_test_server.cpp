// The service's API router and embedded dashboard behind a loopback Beast
// loop, configured from a small YAML file (connector.name, api_token,
// bind_addr) with a running, healthy connector attached: what the dashboard's
// browser test signs in to.
//
//   kelm_dashboard_test_server <config.yaml> [port]   (port 0: any free port)
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/dashboard.hpp"
#include "api/routes/routes.hpp"
#include "beast_router_loop.hpp"
#include "healthy_connector.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelm_dashboard_test_server <config.yaml> [port]\n");
        return 2;
    }
    YAML::Node connector;
    try {
        connector = YAML::LoadFile(argv[1])["connector"];
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm_dashboard_test_server: %s\n", e.what());
        return 1;
    }
    auto source =
        std::make_shared<kelm::test_support::HealthyConnector>(connector["name"].as<std::string>("kelm-loom"));
    auto security = std::make_shared<kelm::api::ApiSecurity>();
    security->bind_addr = connector["bind_addr"].as<std::string>("127.0.0.1");
    security->iam->api_token = connector["api_token"].as<std::string>("");

    kelm::api::RouterOptions options;
    options.security = security;
    options.state = std::make_shared<kelm::api::ApiStateData>();
    options.state->health = source;
    options.dashboard = [](kelm::http::Request&, std::string_view raw, kelm::api::ReplyFn done) {
        done(kelm::api::serve_dashboard(raw));
    };
    auto router = kelm::api::routes::build_router(std::move(options));
    const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
    kelm::test_support::serve_forever(router.get(), port, 2, "dashboard");
}
