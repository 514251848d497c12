// The cost of one promotion of a bundle whose canonical bytes are about
// 30 MiB (a large flow plus lookup rows): building it from a recorded
// version, signing it, and the target's verification, each with its peak
// resident memory, beside `version_hash` of the same content in the same
// run (the hash every receipt recomputes anyway).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_memory.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "release/promotion/build_bundle.hpp"
#include "release/promotion/bundle_signature.hpp"
#include "release/versions/version_hash.hpp"

namespace {

using namespace kelm::release;
using namespace kelm::release::promotion;

// Together with kRows this sets the bundle size that the benchmark name states. The bundle_mib
// counter reports the size actually reached, so look at it after changing either count.
constexpr std::size_t kNodes = 25'000;
constexpr std::size_t kRows = 250'000;

// Builds one long chain of 25,000 nodes joined by 24,999 edges, plus the definition of a single
// lookup. The rows are not stored here; the bundle builder gets them through the page reader.
versions::StoredVersion large_version() {
    nlohmann::json flow = {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
    for (std::size_t i = 0; i < kNodes; ++i) {
        // The quoted label needs escaping and the thirds give long fractions, so writing this text
        // costs more than plain words and whole numbers would. Node 0 has y as negative zero.
        flow["nodes"].push_back({{"id", fmt::format("n{}", i)},
                                 {"type", "transform"},
                                 {"label", fmt::format("Step \"{}\" of the line", i)},
                                 {"x", static_cast<double>(i) * 1.5},
                                 {"y", -static_cast<double>(i) / 3.0},
                                 {"script", "record.total = record.qty * record.price; return record;"}});
        // The first node has no predecessor, so edges begin with e1, from n0 to n1.
        if (i > 0)
            flow["edges"].push_back(
                {{"id", fmt::format("e{}", i)}, {"from", fmt::format("n{}", i - 1)}, {"to", fmt::format("n{}", i)}});
    }
    versions::StoredVersion v;
    v.meta.number = 42;
    v.meta.actor = "bench";
    v.flow = kelm::pipeline::model::FlowDoc::from_json_value(flow).value();
    // The column names must match the keys of the values that rows_in_memory() produces.
    v.defs.lookups.push_back(LookupSchema{.name = "materials", .columns = {"description", "unit", "weight"}});
    // Computed last, since the hash covers both the flow and the definitions; anything changed in
    // them afterwards would leave it stale.
    v.meta.hash = versions::version_hash(v.flow, v.defs);
    return v;
}

// The lookup store's pages, served from memory.
LookupPageReader rows_in_memory() {
    // Keeps no state between calls: a page depends on limit and offset alone, and the lookup name
    // is ignored. Asking for 200 rows at offset 249,900 returns the last 100, and offset 250,000
    // returns an empty page.
    return [](std::string_view, std::uint64_t limit, std::uint64_t offset) -> kelm::Result<std::vector<LookupRow>> {
        std::vector<LookupRow> page;
        for (std::uint64_t i = offset; i < kRows && page.size() < limit; ++i)
            page.push_back({.key = fmt::format("MAT-{:08}", i),
                            .values = {{"description", fmt::format("Material {} \u00e9t\u00e9", i)},
                                       {"unit", "kg"},
                                       {"weight", static_cast<double>(i) * 0.25}}});
        return page;
    };
}

void BM_PromoteBundle30MiB(benchmark::State& state) {
    // One key pair serves all iterations, and its creation is not measured. The trusted entry
    // holds its public half under the same name, "plant-a", that the bundle is built with, so
    // verification can find the matching source.
    const auto key = kelm::core::generate_key_pair().value();
    const std::vector<TrustedSource> trusted = {
        {.name = "plant-a", .public_key = kelm::core::base64_encode(std::span<const std::uint8_t>(key.public_key))}};
    const auto version = large_version();
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    double build_ms = 0, sign_ms = 0, verify_ms = 0, hash_ms = 0;
    std::int64_t build_peak = 0, sign_peak = 0, verify_peak = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The peak is reset before each step and read after its end time is taken, so neither call
        // falls inside the step's duration. Resident memory belongs to the whole process, so each
        // peak also includes what is already held, such as the version and, when signing, the
        // bundle.
        kelm::bench::reset_peak_rss();
        const auto t0 = Clock::now();
        auto bundle = build_promotion_bundle({.name = "plant-a"}, version, true, rows_in_memory());
        const auto t1 = Clock::now();
        build_peak = std::max(build_peak, kelm::bench::peak_rss_kib());
        // Returning here skips the counters at the end, so a failed step leaves no partial
        // averages.
        if (!bundle) return state.SkipWithError(bundle.error().message.c_str());

        kelm::bench::reset_peak_rss();
        const auto t2 = Clock::now();
        auto signed_bundle = sign_promotion_bundle(key, *bundle);
        const auto t3 = Clock::now();
        sign_peak = std::max(sign_peak, kelm::bench::peak_rss_kib());
        if (!signed_bundle) return state.SkipWithError(signed_bundle.error().message.c_str());

        kelm::bench::reset_peak_rss();
        const auto t4 = Clock::now();
        auto verified = verify_signed_bundle(*signed_bundle, trusted);
        const auto t5 = Clock::now();
        verify_peak = std::max(verify_peak, kelm::bench::peak_rss_kib());
        if (!verified) return state.SkipWithError(verified.error().message.c_str());
        bytes = verified->canonical.size();

        const auto t6 = Clock::now();
        // The hash is not used afterwards; DoNotOptimize keeps the compiler from dropping the work
        // being timed.
        benchmark::DoNotOptimize(versions::version_hash(version.flow, version.defs));
        const auto t7 = Clock::now();
        build_ms += ms(t0, t1);
        sign_ms += ms(t2, t3);
        verify_ms += ms(t4, t5);
        hash_ms += ms(t6, t7);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["bundle_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    // Durations are sums over the iterations, so dividing gives a mean: 300, 330 and 360 ms report
    // 330. The peaks below are maxima and are not divided.
    state.counters["build_ms"] = build_ms / n;
    state.counters["sign_ms"] = sign_ms / n;
    state.counters["verify_ms"] = verify_ms / n;
    state.counters["version_hash_ms"] = hash_ms / n;
    // The iteration count cancels out, so the sums can be divided directly: 900 ms over 300 ms
    // gives 3. A zero hash time reports 0 instead of dividing by it.
    state.counters["verify_ratio"] = hash_ms > 0 ? verify_ms / hash_ms : 0;
    // The peaks are kept in KiB, so one division by 1024 gives MiB.
    state.counters["build_peak_mib"] = static_cast<double>(build_peak) / 1024.0;
    state.counters["sign_peak_mib"] = static_cast<double>(sign_peak) / 1024.0;
    state.counters["verify_peak_mib"] = static_cast<double>(verify_peak) / 1024.0;
}

}  // namespace

// The count is fixed at three rather than chosen by the library. The time it prints per iteration
// spans all four steps and the memory resets, so the separate counters are the figures to compare.
BENCHMARK(BM_PromoteBundle30MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
