// The two HTTP servers of the load test: `bare` answers every request with a
// fixed "200 OK" straight from Beast, `router` hands each request to the API
// router with a healthy connector attached, so GET /api/health runs the real
// layers and handler. Both share one Beast loop, so the ratio of their request
// rates is what the router and handler cost.
//
//   kelm_http_health_server bare|router <port> [threads]
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "beast_router_loop.hpp"

namespace {

// A connector that is running and healthy, with one adapter.
struct HealthyConnector : kelm::api::HealthSource {
    std::shared_ptr<void> read_lock() const override { return nullptr; }
    std::string name() const override { return "bench"; }
    bool running() const override { return true; }
    std::size_t adapter_count() const override { return 1; }
    std::vector<kelm::api::AdapterHealth> adapter_statuses() const override { return {{"a", "inject"}}; }
    kelm::api::PollerHealth poller_status() const override { return {}; }
    kelm::api::PushQueueHealth push_queue_status() const override { return {}; }
    std::vector<kelm::api::SinkHealth> sink_statuses() const override { return {}; }
    std::optional<kelm::api::PushBacklog> push_backlog() const override { return std::nullopt; }
    bool durable_queue() const override { return false; }
    std::int64_t waiting_records() const override { return 0; }
    std::optional<kelm::api::EngineCounters> engine() const override { return std::nullopt; }
    std::shared_ptr<const kelm::api::HaView> ha() const override { return nullptr; }
    std::optional<nlohmann::json> opcua_server_status() const override { return std::nullopt; }
    std::optional<nlohmann::json> health_report(const kelm::api::HealthReportInputs&) const override { return {}; }
};

}  // namespace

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
        options.state->health = std::make_shared<HealthyConnector>();
        router = kelm::api::build_router(std::move(options));
    }
    kelm::test_support::serve_forever(router.get(), port, threads, argv[1]);
}
