// Records per second delivered from a filled push_queue.db to a local
// receiver by the real push client (its worker fetching, signing, posting and
// acknowledging), one record a request and in signed batches of 100, beside
// a ceiling measured in the same run: the same requests' bodies posted to the
// same kind of receiver with the same HTTP settings, without queue or
// signing (`plain_records_per_second`). Each delivery figure carries
// `vs_plain`: its rate divided by the ceiling's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "bench_records.hpp"
#include "core/machine_record.hpp"
#include "db/connection.hpp"
#include "net/http_client.hpp"
#include "sinks/push/push_batch.hpp"
#include "sinks/push/push_protocol.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_queue/push_queue.hpp"
#include "test_support/loopback_http_server.hpp"

namespace {

namespace pq = kelm::sinks::push_queue;
namespace push = kelm::sinks::push;
using kelm::net::testing::CannedReply;
using kelm::net::testing::LoopbackHttpServer;
using kelm::net::testing::SeenRequest;

// Records of a run: enough batched ones for 200 requests.
constexpr int kSingleRecords = 2000;
constexpr int kBatchedRecords = 20000;
constexpr std::uint64_t kBatchRecords = 100;

enum class Mode : int { single = 0, batched = 1 };

int records_of(Mode mode) {
    return mode == Mode::batched ? kBatchedRecords : kSingleRecords;
}

const std::vector<std::string>& payloads() {
    static const std::vector<std::string> out = kelm::bench::record_texts(kBatchedRecords);
    return out;
}

push::PushSettings settings_for(const std::string& endpoint, Mode mode) {
    push::PushSettings s;
    s.name = "line-1";
    s.push_endpoint = endpoint;
    s.hmac_secret = "bench-secret";
    if (mode == Mode::batched) {
        s.batch = push::BatchPushConfig{};
        s.batch->enabled = true;
        s.batch->max_records = kBatchRecords;
        // Everything is sealed before the clock starts; no deadline cuts in.
        s.batch->flush_interval_secs = 3600;
    }
    return s;
}

// Seals every waiting record into signed envelopes with the push sink's own
// builder, as the writer does when a batch is due.
void seal_all(pq::PushQueue& queue, const std::string& name) {
    auto build = [&](std::span<const pq::WaitingRecord> waiting,
                     const pq::NextSequence& next) -> std::optional<pq::BatchContents> {
        std::vector<push::PendingRecord> records;
        for (const auto& w : waiting) records.push_back({w.id, w.text});
        auto built = push::build_hmac_batch(name, records, [&next]() -> kelm::Result<std::uint64_t> {
            return static_cast<std::uint64_t>(next().value());
        });
        if (!built.ok || !built.unsendable.empty()) return std::nullopt;
        pq::BatchContents contents;
        for (auto& e : built.envelopes) contents.envelopes.push_back({pq::PushRowKind::hmac_batch, std::move(e.text)});
        return contents;
    };
    while (queue.counters().pending.load() > 0)
        if (queue.seal_batch(pq::IdBatchBuilder(build), kBatchRecords).value().taken == 0) std::abort();
}

// A queue file holding every record ready to send, singly or sealed.
std::shared_ptr<pq::PushQueue> filled_queue(Mode mode) {
    auto path = kelm::bench::fresh_db("push_delivery.db");
    auto queue = pq::PushQueueStore::open(kelm::db::Connection::open(path.string()).value(), 0, true, nullptr).value();
    const std::span<const std::string> rows(payloads().data(), static_cast<std::size_t>(records_of(mode)));
    (void)queue->enqueue(rows, pq::PushRowKind::single, mode == Mode::batched).value();
    if (mode == Mode::batched) seal_all(*queue, "line-1");
    return queue;
}

CannedReply accepted(const SeenRequest&) {
    return CannedReply{200, "{}"};
}

// Seconds to post `bodies` one after another to a fresh receiver with the
// push client's own HTTP settings, without queue or signing.
double plain_seconds(const kelm::net::HttpClient& http, const std::vector<SeenRequest>& bodies) {
    LoopbackHttpServer receiver(accepted);
    kelm::net::HttpRequest request;
    request.method = "POST";
    request.url = receiver.url();
    request.headers = {{"Content-Type", "application/json"}};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& seen : bodies) {
        request.body = seen.body;
        auto outcome = http.send(request);
        if (!outcome.response || outcome.response->status != 200) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// From the client's start until the worker has acknowledged every row. The
// ceiling runs in turn with it: after each delivery, the bodies it posted go
// once more as plain posts, so both figures are means over the same moments
// of the machine rather than a mean beside the best of a few short runs.
void BM_PushDelivery(benchmark::State& state) {
    const auto mode = static_cast<Mode>(state.range(0));
    const int records = records_of(mode);
    auto http = kelm::net::HttpClient::build(push::push_http_client_options()).value();
    double seconds = 0;
    double plain = 0;
    std::size_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto queue = filled_queue(mode);
        auto receiver = std::make_unique<LoopbackHttpServer>(accepted);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto client = kelm::sinks::push_client::PushClient::start(settings_for(receiver->url(), mode), queue).value();
        // Looking once a millisecond adds at most that to a run of some 50 ms;
        // every 100 us, this thread took a share of the two processors the
        // worker, its signer and the receiver share, which the plain posts
        // of the ceiling never paid.
        while (queue->counters().queued.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Shutting down, closing the files and the ceiling's posts stay out
        // of the figure.
        state.PauseTiming();
        if (client->worker_state().dead_total.load() != 0) std::abort();
        client.reset();
        queue.reset();
        const auto seen = receiver->requests();
        receiver.reset();
        requests = seen.size();
        plain += plain_seconds(*http, seen);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records);
    const double delivered = static_cast<double>(state.iterations()) * records;
    state.counters["records_per_second"] = delivered / seconds;
    state.counters["plain_records_per_second"] = delivered / plain;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["vs_plain"] = plain / seconds;
}

// Arguments: 0 one record a request, 1 signed batches.
BENCHMARK(BM_PushDelivery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
