// The two HTTP servers of the load tests: `bare` reads each request whole
// (a POST body too) and answers a fixed "200 OK" straight from Beast, with
// one io_context per thread and accepted sockets handed round-robin: the
// ceiling of GET /api/health and of the ingest POST. `router` hands each
// request to the API router with a healthy connector attached on one shared
// io_context, so GET /api/health runs the real layers and handler.
//
//   kelm_http_health_server bare|router <port> [threads]
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "api/routes/routes.hpp"
#include "beast_router_loop.hpp"
#include "healthy_connector.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "bare" && std::string(argv[1]) != "router")) {
        std::cerr << "usage: kelm_http_health_server bare|router <port> [threads]\n";
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

    std::shared_ptr<kelm::api::Router> router;
    if (std::string(argv[1]) == "router") {
        kelm::api::RouterOptions options;
        auto security = std::make_shared<kelm::api::ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        options.security = security;
        options.state = std::make_shared<kelm::api::ApiStateData>();
        options.state->health = std::make_shared<kelm::test_support::HealthyConnector>("bench");
        router = kelm::api::routes::build_router(std::move(options));
    }
    if (router)
        kelm::test_support::serve_forever(router.get(), port, threads, argv[1]);
    else
        kelm::test_support::serve_per_thread(nullptr, port, threads, argv[1]);
}
