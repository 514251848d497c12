// Values per second from the node-opcua server through one subscription of
// 1,000 monitored items sampled every 100 ms (publishing interval 100 ms,
// queue size 1 per item), into records by the OPC UA adapter's poll, with
// the process's CPU time per value (our event loop, decoding, merging and
// record building; the server's own process is not counted). Beside it a
// ceiling measured in the same run: the same 1,000-value publish answers
// decoded and merged into records in a bare loop, without network or
// server. `cpu_vs_bare` is the live CPU time per value divided by the bare
// loop's. Needs node-opcua (scripts/peers/opcua.sh); run from the checkout.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

#include <opcua/subscription_services.hpp>
#include <opcua/testing/node_opcua_peer.hpp>

#include "sources/opcua/opcua_adapter.hpp"
#include "sources/opcua/subscription_buffer.hpp"

namespace {

using namespace std::chrono_literals;
namespace ua = kelm::opcua;
namespace op = kelm::sources::opcua;

constexpr int kItems = 1000;

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

op::OpcuaEndpoint ticking_endpoint(const std::string& url) {
    op::OpcuaEndpoint e;
    e.id = "bench";
    e.endpoint = url;
    e.mode = op::OpcuaReadMode::subscribe;
    e.publishing_interval_ms = 100;
    e.max_nodes_per_read = 1000;
    for (int i = 0; i < kItems; ++i) {
        op::OpcuaNode n;
        n.node_id = "ns=1;s=Tick" + std::to_string(i);
        n.alias = "t" + std::to_string(i);
        n.sampling_interval_ms = 100;
        n.queue_size = 1;
        e.nodes.push_back(std::move(n));
    }
    return e;
}

// One publish answer as the server sends it: every item changed once.
std::vector<std::uint8_t> publish_answer(std::uint32_t sequence) {
    ua::Encoder data;
    data.int32(kItems);
    for (int i = 0; i < kItems; ++i) {
        data.uint32(static_cast<std::uint32_t>(i + 1));
        data.data_value(ua::DataValue{.value = ua::Variant::scalar(static_cast<double>(sequence + i)),
                                      .source_timestamp = ua::DateTime::from_unix_millis(1700000000000)});
    }
    data.int32(-1);
    ua::Encoder e;
    ua::encode(e, ua::ResponseHeader{});
    e.uint32(1);
    e.int32(0);
    e.boolean(false);
    e.uint32(sequence);
    e.date_time(ua::DateTime{});
    e.int32(1);
    e.extension_object(ua::ExtensionObject{ua::NodeId{0, ua::type_id::DataChangeNotification},
                                           ua::ExtensionObject::Encoding::binary, data.take()});
    e.int32(0);
    e.int32(-1);
    return e.take();
}

// CPU seconds per value of decoding and merging, no network.
double bare_cpu_per_value(const op::OpcuaEndpoint& endpoint) {
    std::vector<std::vector<std::uint8_t>> answers;
    for (std::uint32_t s = 1; s <= 8; ++s) answers.push_back(publish_answer(s));
    op::SubscriptionBuffer buffer;
    op::reset_subscription_buffer(buffer, endpoint.nodes.size(), std::chrono::steady_clock::now());
    constexpr int kRounds = 200;
    const double start = cpu_seconds();
    for (int r = 0; r < kRounds; ++r) {
        ua::Decoder d(answers[static_cast<std::size_t>(r) % answers.size()]);
        const auto publish = ua::decode_publish_response(d);
        op::on_subscription_notification(buffer, endpoint, publish.message, std::chrono::steady_clock::now());
        benchmark::DoNotOptimize(op::drain_subscription_records(buffer));
    }
    return (cpu_seconds() - start) / (static_cast<double>(kRounds) * kItems);
}

void BM_OpcuaSubscription1000Items(benchmark::State& state) {
    // The server's changes are what is measured: it keeps V8's optimiser.
    ua::testing::NodeOpcuaPeer peer({"OPCUA_PEER_TICKS=1000", "OPCUA_PEER_OPTIMISE=1"});
    if (!peer.running()) {
        state.SkipWithError("the node-opcua server did not start");
        return;
    }
    const auto endpoint = ticking_endpoint(peer.endpoint());
    op::OpcuaAdapter adapter({endpoint});
    auto& ep = adapter.endpoints()[0];
    (void)adapter.poll();
    if (!std::holds_alternative<op::SubscriptionSubscribed>(ep.subscription_state)) {
        state.SkipWithError("no subscription");
        return;
    }
    std::this_thread::sleep_for(2s);
    (void)adapter.poll();
    double values = 0;
    double cpu = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto points = ep.data_points;
        const double cpu_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 5s) {
            std::this_thread::sleep_for(100ms);
            (void)adapter.poll();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds() - cpu_start;
        values += static_cast<double>(ep.data_points - points);
    }
    const double live = values > 0 ? cpu / values : 0;
    state.counters["values_per_s"] = values / seconds;
    state.counters["cpu_ns_per_value"] = live * 1e9;
    state.counters["bare_cpu_ns_per_value"] = bare_cpu_per_value(endpoint) * 1e9;
    state.counters["cpu_vs_bare"] = live / (state.counters["bare_cpu_ns_per_value"] / 1e9);
}
BENCHMARK(BM_OpcuaSubscription1000Items)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
