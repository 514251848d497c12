// Reading speed of the JSON text reader on a typical stored machine record:
// whole values into nlohmann::json, and a cursor walk that skips every value
// (what a typed-record reader costs at least).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace {

const std::string kRecord =
    R"({"axes":[{"name":"X","position":12.5,"unit":"mm"},{"name":"Y","position":-3.25,"unit":"mm"},)"
    R"({"name":"Z","position":100.0,"unit":"mm"}],"machine":{"id":"M-0042","name":"Lathe \"north\" bay"},)"
    R"("metadata":{"batch":"B-2024-05-01","counter":123456789,"temperatures":[21.5,22.0,22.75],"ok":true},)"
    R"("quality":"good","source":"modbus","spindle":{"load":37.5,"speed":8000.0},)"
    R"("status":{"alarmCode":"E17","alarmMessage":"coolant\nlow","state":"running"},)"
    R"("timestamp":"2024-05-01T08:00:00.123Z","valueQuality":{"axis.X.position":"uncertain"}})";

void ParseRecordToJsonValue(benchmark::State& state) {
    for (auto _ : state) {
        auto v = kelm::core::parse_json_text(kRecord);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(ParseRecordToJsonValue);

void WalkRecordWithCursor(benchmark::State& state) {
    for (auto _ : state) {
        kelm::core::JsonTextSource source(kRecord);
        bool ok = source.begin_map("struct Telemetry").has_value();
        while (ok) {
            auto key = source.next_key();
            if (!key || !*key) break;
            ok = source.skip().has_value();
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(WalkRecordWithCursor);

}  // namespace

BENCHMARK_MAIN();
