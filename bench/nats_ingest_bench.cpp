// JetStream messages per second through the NATS source with
// acknowledgements: the durable pull consumer, the device store, a read
// handing the records on and each record settled done, until the server
// holds no message unacknowledged. Beside it a ceiling measured in the same
// run: a bare pull consumer of one client fetching the same number of
// messages and acknowledging each. The figure carries `vs_bare`: its rate
// divided by the ceiling's.
// Needs nats-server (scripts/peers/nats.sh); run from the checkout.
#include <benchmark/benchmark.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench_peer_script.hpp"
#include "bench_records.hpp"
#include "sources/nats/nats_adapter.hpp"
#include "sources/nats/nats_consumer.hpp"

namespace {

using namespace std::chrono_literals;
namespace bus = kelm::bus;
namespace nats = kelm::sources::nats;

constexpr int kMessages = 20000;

std::map<std::string, std::string> run_peer_script(const std::string& args) {
    return kelm::bench::run_peer_script("nats.sh", args);
}

struct Server {
    Server() : env(run_peer_script("start")) {
        if (natsConnection_ConnectTo(&nc, url().c_str()) != NATS_OK) std::abort();
        if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) std::abort();
    }
    ~Server() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        run_peer_script("stop " + env["NATS_PEER_DIR"]);
    }
    std::string url() { return "nats://127.0.0.1:" + env["NATS_PEER_PORT"]; }
    std::map<std::string, std::string> env;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
};

Server& server() {
    static Server s;
    return s;
}

const std::vector<std::string>& payloads() {
    static const auto texts = kelm::bench::record_texts(kMessages);
    return texts;
}

void add_stream(const std::string& name, const std::string& subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* info = nullptr;
    if (js_AddStream(&info, server().js, &cfg, nullptr, nullptr) != NATS_OK) std::abort();
    jsStreamInfo_Destroy(info);
}

// Publishes every payload and waits for the stream to hold them.
void publish_all(const std::string& subject) {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    for (const auto& p : payloads())
        if (js_PublishAsync(server().js, subject.c_str(), p.data(), static_cast<int>(p.size()), &o) != NATS_OK)
            std::abort();
    if (js_PublishAsyncComplete(server().js, nullptr) != NATS_OK) std::abort();
}

std::pair<long long, long long> backlog(const char* stream, const char* consumer) {
    jsConsumerInfo* info = nullptr;
    if (js_GetConsumerInfo(&info, server().js, stream, consumer, nullptr, nullptr) != NATS_OK) std::abort();
    std::pair<long long, long long> out{info->NumAckPending, static_cast<long long>(info->NumPending)};
    jsConsumerInfo_Destroy(info);
    return out;
}

// Seconds for a bare pull consumer of its own durable to fetch and
// acknowledge every payload: one run of the ceiling.
double bare_seconds() {
    static int runs = 0;
    if (runs == 0) add_stream("BARE", "bare.>");
    const std::string durable = "bare-" + std::to_string(runs++);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.DeliverPolicy = js_DeliverNew;
    natsSubscription* sub = nullptr;
    if (js_PullSubscribe(&sub, server().js, "bare.d", durable.c_str(), nullptr, &so, nullptr) != NATS_OK)
        std::abort();
    publish_all("bare.d");
    const auto start = std::chrono::steady_clock::now();
    int taken = 0;
    while (taken < kMessages) {
        natsMsgList list{};
        if (natsSubscription_Fetch(&list, sub, 200, 5000, nullptr) != NATS_OK) std::abort();
        for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
        taken += list.Count;
        natsMsgList_Destroy(&list);
    }
    if (natsConnection_FlushTimeout(server().nc, 5000) != NATS_OK) std::abort();
    while (backlog("BARE", durable.c_str()) != std::pair<long long, long long>{0, 0})
        std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    natsSubscription_Destroy(sub);
    return took.count();
}

// The ceiling runs in turn with the source, once after each of its runs, so
// that both rates are means over the same moments of the machine.
void BM_JetStreamIngestWithAcks(benchmark::State& state) {
    double seconds = 0;
    double bare = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bus::NatsConfig config;
        config.enabled = true;
        config.url = server().url();
        config.devices.push_back(bus::NatsDevice{"d", "kelmdesk.ingest.d", "json", bus::IngestMode::stream});
        nats::NatsAdapter adapter(config);
        if (!adapter.start()) std::abort();
        while (!adapter.descriptor().connected) std::this_thread::sleep_for(1ms);
        publish_all("kelmdesk.ingest.d");
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        int settled = 0;
        while (settled < kMessages) {
            auto records = adapter.read_or_poll(false).value();
            for (auto& r : records)
                if (r.ack) {
                    r.ack->settle(kelm::core::AckOutcome::Done);
                    ++settled;
                }
            if (records.empty()) std::this_thread::sleep_for(200us);
        }
        while (backlog("KELMDESK_INGEST", nats::kStreamConsumer) != std::pair<long long, long long>{0, 0})
            std::this_thread::sleep_for(1ms);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        (void)adapter.stop();
        bare += bare_seconds();
        state.ResumeTiming();
    }
    const double messages = kMessages * static_cast<double>(state.iterations());
    state.counters["messages_per_s"] = messages / seconds;
    state.counters["bare_per_s"] = messages / bare;
    state.counters["vs_bare"] = bare / seconds;
}
BENCHMARK(BM_JetStreamIngestWithAcks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
