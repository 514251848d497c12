// The time from the OPC UA server's hub receiving a record to a subscribed
// client receiving the data change, median and p99. The server is the
// service's own start-up (start_opcua_server: its hub task, the machine
// namespace of 1,000 machines of 20 fields, policy None, anonymous, on
// loopback); the client is our stack's, subscribed to one machine's spindle
// speed, each record changing it. Its ceiling is measured in the same run,
// one sample of each taken in turn, each after a random pause: the same
// client against a bare server over an address space of the same nodes,
// the variable written directly.
// `p50_vs_bare` and `p99_vs_bare` are the hub's figures divided by the bare
// server's. KELM_BENCH_SAMPLES sets the samples per side (200).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast_channel.hpp"
#include "opcua/client.hpp"
#include "opcua/server.hpp"
#include "opcua_machine_records.hpp"
#include "opcua_server/runtime/machine_address_space.hpp"
#include "opcua_server/runtime/opcua_server_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kelm::opcua_server;
using Clock = std::chrono::steady_clock;
using kelm::core::CanonicalMachineData;

constexpr int kMachines = 1000;
constexpr const char* kNamespace = "urn:kelm-loom:machines";
constexpr const char* kWatched = "press-0.spindle.speed";

Clock::time_point in_seconds(int s) {
    return Clock::now() + std::chrono::seconds(s);
}

int samples_per_side() {
    const char* set = std::getenv("KELM_BENCH_SAMPLES");
    const int n = set == nullptr ? 0 : std::atoi(set);
    return n > 0 ? n : 200;
}

// A client subscribed to one variable: each value it is told, with the
// time the notification reached it.
class Watcher {
public:
    Watcher(const std::string& url, std::uint16_t ns) {
        kelm::opcua::ClientSettings settings;
        settings.endpoint_url = url;
        settings.application_uri = "urn:kelm-loom:bench";
        auto client = kelm::opcua::Client::connect(settings, in_seconds(30));
        if (!client) throw std::runtime_error("connect: " + client.error().text());
        client_ = std::move(*client);
        kelm::opcua::CreateSubscriptionRequest subscription;
        // The server's shortest interval.
        subscription.requested_publishing_interval = 0;
        subscription.requested_max_keep_alive_count = 100;
        subscription.requested_lifetime_count = 1000;
        auto created = client_->create_subscription(
            subscription, [this](const kelm::opcua::NotificationMessage& m) { seen(m); }, in_seconds(10));
        if (!created) throw std::runtime_error("subscribe: " + created.error().text());
        kelm::opcua::CreateMonitoredItemsRequest items;
        items.subscription_id = created->subscription_id;
        kelm::opcua::MonitoredItemCreateRequest item;
        item.item.node_id = kelm::opcua::NodeId{ns, std::string(kWatched)};
        item.parameters.client_handle = 1;
        item.parameters.sampling_interval = 0;
        items.items.push_back(item);
        auto monitored = client_->create_monitored_items(items, in_seconds(10));
        if (!monitored || monitored->results.empty() || monitored->results.front().status.is_bad())
            throw std::runtime_error("the monitored item was refused");
    }
    ~Watcher() { client_->close(in_seconds(5)); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // When the notification of `value` arrived; none if it did not within 10 s.
    std::optional<Clock::time_point> wait_for(double value) {
        std::unique_lock lock(mutex_);
        const bool got = changed_.wait_until(lock, in_seconds(10), [&] { return last_ == value; });
        if (!got) return std::nullopt;
        return at_;
    }

private:
    void seen(const kelm::opcua::NotificationMessage& message) {
        const auto now = Clock::now();
        for (const auto& change : message.data_changes) {
            if (change.client_handle != 1 || !change.value.value || change.value.value->values.empty()) continue;
            const auto* speed = std::get_if<double>(&change.value.value->values.front());
            if (speed == nullptr) continue;
            {
                std::lock_guard lock(mutex_);
                last_ = *speed;
                at_ = now;
            }
            changed_.notify_all();
        }
    }

    std::unique_ptr<kelm::opcua::Client> client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    double last_ = -1;
    Clock::time_point at_{};
};

// A server of our stack over `space` on a loopback port, without the hub.
class BareServer {
public:
    explicit BareServer(std::shared_ptr<kelm::opcua::AddressSpace> space) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof(address);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        url_ = fmt::format("opc.tcp://127.0.0.1:{}/", ntohs(address.sin_port));
        kelm::opcua::ServerConfig config;
        config.application_name = "BareServer";
        config.application_uri = "urn:kelm-loom:bench:bare";
        config.endpoint_url = url_;
        config.endpoints.push_back(kelm::opcua::ServerEndpoint{"none", kelm::opcua::kSecurityPolicyNone,
                                                               kelm::opcua::MessageSecurityMode::none, ""});
        config.logins.push_back(kelm::opcua::ServerLogin{"ANONYMOUS", true, "", ""});
        server_ = std::make_unique<kelm::opcua::Server>(std::move(config), std::move(space));
        runner_ = std::thread([this] { (void)server_->run(listen_fd_); });
    }
    ~BareServer() {
        server_->stop();
        runner_.join();
        ::close(listen_fd_);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;
    const std::string& url() const { return url_; }

private:
    int listen_fd_ = -1;
    std::string url_;
    std::unique_ptr<kelm::opcua::Server> server_;
    std::thread runner_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_NotificationLatencyHubVsBare(benchmark::State& state) {
    const int samples = samples_per_side();
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelm-bench-opcua-latency-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto _ : state) {
        // The service's server and hub task, every machine served.
        kelm::core::BroadcastChannel<CanonicalMachineData> hub(4096);
        os::OpcuaServerConfig config;
        config.enabled = true;
        config.endpoint = "opc.tcp://127.0.0.1:0";
        config.security_policies = {"None"};
        config.anonymous = true;
        config.max_devices = kMachines;
        auto started = os::start_opcua_server(config, "bench", dir, hub.subscribe());
        if (!started) {
            state.SkipWithError(("start: " + started.error().chain()).c_str());
            break;
        }
        os::OpcuaServerHandle handle = std::move(*started);
        const auto hub_space = handle.server->address_space();
        for (int m = 0; m < kMachines; ++m) hub.publish(kelm::bench::opcua_machine_record(m, 0));

        // The bare server's address space: the same nodes, built directly.
        os::MachineAddressSpace bare_state;
        bare_state.space = std::make_shared<kelm::opcua::AddressSpace>();
        bare_state.namespace_index = bare_state.space->add_namespace(kNamespace);
        bare_state.max_devices = kMachines;
        for (int m = 0; m < kMachines; ++m)
            os::build_opcua_address_space(bare_state, kelm::bench::opcua_machine_record(m, 0));
        BareServer bare(bare_state.space);
        const kelm::opcua::NodeId watched{bare_state.namespace_index, std::string(kWatched)};

        // The hub applies records in order: the last machine's variable
        // exists once it has applied them all.
        const std::uint16_t hub_ns = hub_space->namespace_index(kNamespace).value_or(1);
        const kelm::opcua::NodeId hub_last{hub_ns, fmt::format("press-{}.spindle.speed", kMachines - 1)};
        const auto ready_by = in_seconds(60);
        while (!hub_space->exists(hub_last) && Clock::now() < ready_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!hub_space->exists(hub_last)) {
            state.SkipWithError("the hub did not serve the watched machine");
            stop_opcua_server(handle);
            break;
        }

        std::vector<double> via_hub;
        std::vector<double> direct;
        try {
            Watcher hub_client(handle.endpoint_url, hub_ns);
            Watcher bare_client(bare.url(), bare_state.namespace_index);
            std::mt19937 random(51);
            std::uniform_int_distribution<int> offset_us(0, 60'000);
            // Each change comes at a random point of the servers' sampling
            // cycle, as a machine's would; one right after the notification
            // before it would always wait a whole cycle.
            auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random))); };
            for (int i = 0; i < samples; ++i) {
                // A value never seen before, so the wait cannot end on an old one.
                const double speed = 100'000.0 + i;
                auto record = kelm::bench::opcua_machine_record(0, 1);
                record.spindle->speed = speed;
                pause();
                const auto sent = Clock::now();
                hub.publish(std::move(record));
                const auto at_hub_client = hub_client.wait_for(speed);
                if (!at_hub_client) {
                    state.SkipWithError("no notification from the hub's server");
                    break;
                }
                via_hub.push_back(milliseconds(*at_hub_client - sent));

                kelm::opcua::DataValue value;
                value.value = kelm::opcua::Variant::scalar(speed);
                value.status = kelm::opcua::StatusCode{};
                value.source_timestamp = os::to_date_time(kelm::core::Instant::now());
                value.server_timestamp = value.source_timestamp;
                pause();
                const auto written = Clock::now();
                bare_state.space->write_value(watched, value);
                const auto at_bare_client = bare_client.wait_for(speed);
                if (!at_bare_client) {
                    state.SkipWithError("no notification from the bare server");
                    break;
                }
                direct.push_back(milliseconds(*at_bare_client - written));
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        stop_opcua_server(handle);
        if (via_hub.size() != static_cast<std::size_t>(samples) || direct.size() != via_hub.size()) break;
        const double hub_p50 = percentile(via_hub, 0.5);
        const double hub_p99 = percentile(via_hub, 0.99);
        const double bare_p50 = percentile(direct, 0.5);
        const double bare_p99 = percentile(direct, 0.99);
        state.counters["samples"] = samples;
        state.counters["hub_p50_ms"] = hub_p50;
        state.counters["hub_p99_ms"] = hub_p99;
        state.counters["bare_p50_ms"] = bare_p50;
        state.counters["bare_p99_ms"] = bare_p99;
        state.counters["p50_vs_bare"] = hub_p50 / bare_p50;
        state.counters["p99_vs_bare"] = hub_p99 / bare_p99;
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_NotificationLatencyHubVsBare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
