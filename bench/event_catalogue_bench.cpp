// Loading the event catalogue, which the list routes and the AsyncAPI
// export do on every call: a directory of 200 type files (each read,
// parsed, compiled and its example checked), beside the same run's load of
// an empty directory (the map of the 13 shipped types, built once per
// process) and beside checking the 13 shipped types afresh, as the first
// use of the catalogue does. Time per load in milliseconds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_files.hpp"
#include "events/embedded_defaults.hpp"
#include "events/event_catalogue.hpp"

namespace {

using kelm::events::EventCatalogue;

constexpr int kTypeFiles = 200;

// A type shaped like the shipped ones: a dozen properties with formats,
// patterns and bounds, a nested array of lines, two personal-data fields.
kelm::release::EventType type_number(int i) {
    kelm::release::EventType t;
    t.name = fmt::format("plant.event_{:03}", i);
    t.title = "A plant event";
    t.description = "One event of a plant line, for the catalogue benchmark";
    t.owner = "Operations";
    t.object = "plant";
    t.schema = nlohmann::json::parse(R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "required": ["event_ref", "line", "at", "lines", "total", "currency"],
      "properties": {
        "event_ref": {"type": "string", "minLength": 1},
        "line": {"type": "string", "minLength": 1},
        "at": {"type": "string", "format": "date-time"},
        "day": {"type": "string", "format": "date"},
        "operator_email": {"type": "string", "format": "email", "x-sensitive": true},
        "operator_name": {"type": "string", "x-sensitive": true},
        "shift": {"enum": ["early", "late", "night"]},
        "total": {"type": "number", "minimum": 0},
        "currency": {"type": "string", "pattern": "^[A-Z]{3}$"},
        "lines": {"type": "array", "minItems": 1, "items": {
          "type": "object", "required": ["sku", "quantity"],
          "properties": {"sku": {"type": "string", "minLength": 1}, "quantity": {"type": "integer", "minimum": 1}}}}
      }})");
    t.example = nlohmann::json::parse(R"({"event_ref": "E-1", "line": "L1", "at": "2026-03-02T09:31:12Z",
      "day": "2026-03-02", "operator_email": "op@example.com", "operator_name": "Op", "shift": "early",
      "total": 12.5, "currency": "IDR", "lines": [{"sku": "S-1", "quantity": 2}]})");
    return t;
}

const std::filesystem::path& filled_dir() {
    static const auto dir = [] {
        auto d = kelm::bench::fresh_db("events");
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        for (int i = 0; i < kTypeFiles; ++i) {
            const auto type = type_number(i);
            std::ofstream(d / (type.name + ".json")) << kelm::events::event_type_file_text(type);
        }
        return d;
    }();
    return dir;
}

const std::filesystem::path& empty_dir() {
    static const auto dir = [] {
        auto d = kelm::bench::fresh_db("events-empty");
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void BM_LoadTypeFiles(benchmark::State& state) {
    const auto& dir = filled_dir();
    (void)kelm::events::default_event_types();
    for (auto _ : state) {
        auto catalogue = EventCatalogue::load(dir);
        if (catalogue->list().size() != 13U + kTypeFiles) state.SkipWithError("a type file was skipped");
        benchmark::DoNotOptimize(catalogue);
    }
}
BENCHMARK(BM_LoadTypeFiles)->Unit(benchmark::kMillisecond);

void BM_LoadDefaultsOnly(benchmark::State& state) {
    const auto& dir = empty_dir();
    (void)kelm::events::default_event_types();
    for (auto _ : state) {
        auto catalogue = EventCatalogue::load(dir);
        benchmark::DoNotOptimize(catalogue);
    }
}
BENCHMARK(BM_LoadDefaultsOnly)->Unit(benchmark::kMillisecond);

void BM_CheckShippedTypes(benchmark::State& state) {
    for (auto _ : state) {
        auto types = kelm::core::read_json_text<std::vector<kelm::release::EventType>>(
                         kelm::events::embedded_default_event_types())
                         .value();
        for (auto& type : types) {
            auto entry = kelm::events::validate_event_type(std::move(type), kelm::events::EventTypeOrigin::default_);
            if (!entry) state.SkipWithError(entry.error().message.c_str());
            benchmark::DoNotOptimize(entry);
        }
    }
}
BENCHMARK(BM_CheckShippedTypes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
