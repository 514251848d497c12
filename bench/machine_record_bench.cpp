// Writing and reading 100k canonical machine records, the path every
// delivered reading takes (push queue, sinks, telemetry store), beside
// nlohmann::json's dump/parse of the same records. Each benchmark reports
// records per second as "records/s". ReadFromValue reads each record out of
// its parsed JSON value, as every filter, DSL transform and sink of a flow
// does, beside a ceiling measured in the same run: copying the same values
// (what any reading that keeps the data does at least), as "vs_copy".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"

namespace {

using kelm::core::CanonicalMachineData;

// Both the fixture size and the factor in the rate sums below. Each timed loop walks the full
// fixture, so one benchmark iteration stands for 100,000 records.
constexpr std::size_t kRecords = 100'000;

// Builds record i from i alone, so each run measures the same data. For i = 507 the id is "M-7",
// the state is running (507 % 7 = 3), the spindle gets 44.5 and 8007.0, and each axis stands at
// 507 * 0.125 = 63.375.
CanonicalMachineData sample_record(std::size_t i) {
    CanonicalMachineData r;
    r.source = "modbus";
    r.machine.id = "M-" + std::to_string(i % 500);
    r.machine.name = "Lathe " + std::to_string(i % 500);
    // The index is widened to 64 bits before it is multiplied. Records lie 250 ms apart, so the
    // last one is 24,999,750 ms after the first, just under seven hours.
    r.timestamp = kelm::core::Instant::from_unix_millis(1714550400000 + static_cast<std::int64_t>(i) * 250);
    r.status.state = (i % 7 == 0) ? kelm::core::RunState::alarm : kelm::core::RunState::running;
    // Only every seventh record, starting with 0, carries alarm fields: 14,286 of the 100,000. The
    // codec therefore meets records with and without them.
    if (i % 7 == 0) {
        r.status.alarm_code = "E17";
        r.status.alarm_message = "coolant low";
    }
    r.spindle = kelm::core::TelemetrySpindle{37.5 + static_cast<double>(i % 10), 8000.0 + static_cast<double>(i % 100)};
    for (const char* axis : {"X", "Y", "Z"}) {
        r.axes.push_back({axis, static_cast<double>(i % 1000) * 0.125, "mm"});
    }
    r.quality = kelm::core::DataQuality::good;
    // The metadata mixes an unsigned integer, a string and an array of doubles, so reading and
    // writing pass through several JSON value kinds.
    r.metadata["counter"] = static_cast<std::uint64_t>(i);
    r.metadata["batch"] = "B-2024-05-01";
    r.metadata["temperatures"] = nlohmann::json::array({21.5, 22.0, 22.75});
    r.value_quality["axis.X.position"] = kelm::core::DataQuality::uncertain;
    return r;
}

// Built on the first call and kept for the life of the process. The benchmark library may call a
// benchmark function several times with growing iteration counts, and the static keeps that from
// rebuilding the data. Callers get a reference and must not expect a fresh copy.
const std::vector<CanonicalMachineData>& records() {
    static const auto all = [] {
        std::vector<CanonicalMachineData> v;
        v.reserve(kRecords);
        for (std::size_t i = 0; i < kRecords; ++i) v.push_back(sample_record(i));
        return v;
    }();
    return all;
}

// The second link of the chain: the first call here also forces records(). The decoder and the
// nlohmann parser both read these strings, so the two are timed on identical input.
const std::vector<std::string>& texts() {
    static const auto all = [] {
        std::vector<std::string> v;
        v.reserve(kRecords);
        for (const auto& r : records()) v.push_back(*kelm::core::encode_record_json(r));
        return v;
    }();
    return all;
}

// Parsed from texts() rather than built by hand, so dumping, copying and reading by value work on
// the same documents that the encoder wrote.
const std::vector<nlohmann::json>& values() {
    static const auto all = [] {
        std::vector<nlohmann::json> v;
        v.reserve(kRecords);
        for (const auto& t : texts()) v.push_back(nlohmann::json::parse(t));
        return v;
    }();
    return all;
}

// Call this after the timed loop, when iterations() holds the final count. Ten iterations give
// 1,000,000 records, which kIsRate then divides by the measured time.
void report(benchmark::State& state) {
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kRecords), benchmark::Counter::kIsRate);
}

void EncodeRecords(benchmark::State& state) {
    // Fetched before the loop, so building the fixture on first use stays out of the timing.
    const auto& all = records();
    for (auto _ : state) {
        for (const auto& r : all) {
            auto text = kelm::core::encode_record_json(r);
            // Keeps the compiler from dropping a result that nothing else reads.
            benchmark::DoNotOptimize(text);
        }
    }
    report(state);
}
BENCHMARK(EncodeRecords)->Unit(benchmark::kMillisecond);

void DecodeRecords(benchmark::State& state) {
    const auto& all = texts();
    for (auto _ : state) {
        for (const auto& t : all) {
            auto r = kelm::core::decode_record_json(t);
            benchmark::DoNotOptimize(r);
        }
    }
    report(state);
}
BENCHMARK(DecodeRecords)->Unit(benchmark::kMillisecond);

void NlohmannDump(benchmark::State& state) {
    const auto& all = values();
    for (auto _ : state) {
        for (const auto& v : all) {
            auto text = v.dump();
            benchmark::DoNotOptimize(text);
        }
    }
    report(state);
}
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
    const auto& all = texts();
    for (auto _ : state) {
        for (const auto& t : all) {
            auto v = nlohmann::json::parse(t);
            benchmark::DoNotOptimize(v);
        }
    }
    report(state);
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

// Records per second of copying every value, best of three passes.
double copy_rate() {
    // Measured once per process, then reused, so repeated calls of ReadFromValue compare against
    // one and the same ceiling.
    static const double rate = [] {
        const auto& all = values();
        double best = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            for (const auto& v : all) {
                // The copy dies at the end of each pass through the loop body, so the ceiling
                // includes freeing the value as well as building it. The records read in
                // ReadFromValue are freed inside their loop too.
                nlohmann::json copy = v;
                benchmark::DoNotOptimize(copy);
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // Keeps the fastest pass, since a disturbance can only lower a rate. The ratio built
            // on it is therefore the strict one.
            best = std::max(best, static_cast<double>(all.size()) / took.count());
        }
        return best;
    }();
    return rate;
}

void ReadFromValue(benchmark::State& state) {
    const auto& all = values();
    // Must come before the clock starts below, because the first call runs three full copy passes.
    const double ceiling = copy_rate();
    // A wall clock of its own, the same kind as in copy_rate(), so that the ratio compares like
    // with like. The library's rate counters go by CPU time by default.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& v : all) {
            auto r = CanonicalMachineData::deserialize_value(v);
            benchmark::DoNotOptimize(r);
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report(state);
    // Reading rate over copying rate: 1.0 means that reading costs as much as a plain copy. At 2
    // million records read per second against a ceiling of 4 million, it shows 0.5.
    state.counters["vs_copy"] = static_cast<double>(state.iterations() * kRecords) / took.count() / ceiling;
}
BENCHMARK(ReadFromValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
