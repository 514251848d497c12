// The approvals store on a file: a park with a dedupe key while 1,000
// approvals are pending (the look-up and insert an approve node makes per
// record), one sweep over 10,000 pending approvals of which 1,000 are
// due to time out (the worker's tick), and the posting-status view of a flow
// of 2,000 posting nodes with 500 stored go-live requests, in milliseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_files.hpp"
#include "finance/golive/posting_view.hpp"
#include "flow/approvals/approval_store.hpp"
#include "flow/vars/vars_store.hpp"

namespace {

using kelm::pipeline::approvals::ApprovalStore;
using kelm::pipeline::approvals::ParkRequest;

// The store takes a data folder, not a file: an empty one per call, since the
// benchmark library runs each case more than once.
std::shared_ptr<ApprovalStore> fresh_store(const char* name) {
    const auto dir = kelm::bench::fresh_db("approvals").parent_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return ApprovalStore::open_file(dir, nullptr).value();
}

ParkRequest request(std::int64_t n) {
    ParkRequest r;
    r.node_id = "approve-payment";
    r.pipeline = "payments:*";
    r.source = "payments";
    r.machine_id = "gateway";
    r.frame_ts = kelm::core::Instant::now();
    r.value = {{"order", "A-" + std::to_string(n)}, {"total", 125000.5}, {"currency", "IDR"}};
    r.title = "Pay A-" + std::to_string(n);
    r.dedupe_key = "A-" + std::to_string(n);
    return r;
}

void BM_ParkWithKeyAt1000Pending(benchmark::State& state) {
    auto store = fresh_store("approvals_park");
    std::int64_t n = 0;
    for (; n < 1000; ++n) (void)store->park(request(n));
    for (auto _ : state) benchmark::DoNotOptimize(store->park(request(n++)));
}
BENCHMARK(BM_ParkWithKeyAt1000Pending)->Unit(benchmark::kMillisecond);

void BM_SweepTickOver10000Pending(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store("approvals_sweep");
        const std::int64_t t0 = store->now_ms();
        for (std::int64_t n = 0; n < 10000; ++n) {
            auto r = request(n);
            r.dedupe_key.reset();
            r.timeout_ms = n % 10 == 0 ? 1 : 86'400'000;
            (void)store->park(r);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->sweep(t0 + 60'000));
    }
}
BENCHMARK(BM_SweepTickOver10000Pending)->Unit(benchmark::kMillisecond)->Iterations(3);

// 2,000 http nodes over 50 posting-mode variables, a tenth of them with a
// literal mode; 500 requests over those variables, newest last, most of them
// decided, one pending per variable; the variables half live.
void BM_PostingStatusView(benchmark::State& state) {
    constexpr int kNodes = 2000;
    constexpr int kVars = 50;
    constexpr int kRequests = 500;
    auto store = fresh_store("approvals_posting");
    const auto vars_dir = kelm::bench::fresh_db("approvals_posting_vars").parent_path() / "approvals_posting_vars";
    std::filesystem::remove_all(vars_dir);
    std::filesystem::create_directories(vars_dir);
    kelm::release::vars::VarsStore vars(vars_dir, {});
    for (int v = 0; v < kVars; ++v)
        (void)vars.set("MODE_" + std::to_string(v), v % 2 == 0 ? "live" : "sandbox_only");

    nlohmann::json nodes = nlohmann::json::array();
    for (int n = 0; n < kNodes; ++n)
        nodes.push_back({{"id", "post-" + std::to_string(n)},
                         {"type", "http"},
                         {"flow", "t"},
                         {"label", "Post " + std::to_string(n)},
                         {"mode", n % 10 == 0 ? std::string("sandbox_only")
                                              : "${var:MODE_" + std::to_string(n % kVars) + "}"}});
    auto flow = kelm::pipeline::model::FlowDoc::from_json_text(
                    nlohmann::json{{"flows", nlohmann::json::array({nlohmann::json{{"id", "t"}, {"name", "Tab"}}})}, {"nodes", nodes}}
                        .dump())
                    .value();

    {
        auto db = store->connection()->lock().value();
        for (int r = 0; r < kRequests; ++r) {
            const int v = r % kVars;
            const char* status = r >= kRequests - kVars ? "pending" : (r % 3 == 0 ? "rejected" : "approved");
            auto insert = db.prepare(
                              "INSERT INTO golive_requests (var, value, reason, status, requested_by, requested_kind, "
                              "requested_ms, expires_ms, decided_by, decided_kind, decided_ms) VALUES "
                              "(?1, 'live', 'UAT passed', ?2, 'ann', 'user', ?3, 4000000000000, 'bob', 'user', ?3)")
                              .value();
            insert.bind(1, "MODE_" + std::to_string(v)).bind(2, status).bind(3, static_cast<std::int64_t>(r));
            (void)insert.run();
        }
    }

    kelm::finance::GoLiveContext context;
    context.environment_protected = true;
    context.environment_name = "prod";
    context.vars = &vars;
    const nlohmann::json environment = {{"configured", true}, {"name", "prod"}, {"protected", true}};
    kelm::finance::GoLiveStore golive(store);
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::finance::posting_status_view(context, environment, flow, golive));
}
BENCHMARK(BM_PostingStatusView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
