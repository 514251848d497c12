// Cost of the whole app definition check, which every save, publish and
// validate request runs with nothing cached: a definition of 50 pages and
// 400 components whose forms borrow their schemas from collections and
// event types, beside reading and writing the same definition as JSON.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/validate.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "events/event_catalogue.hpp"

namespace {

using nlohmann::json;

// Slots 0 to 6 each give a different component and any other slot gives an empty section, so a
// page with slots 0 to 7 holds one of each. Ids combine page and slot, such as p3-c4, which keeps
// them unique across the definition. The sources, actions and roles named here must exist in
// big_definition, or the check would time an invalid app.
json component(int page, int slot) {
    std::string id = fmt::format("p{}-c{}", page, slot);
    switch (slot) {
        case 0: return {{"id", id}, {"type", "text"}, {"markdown", "Orders for ${params.day|today}"}};
        case 1:
            return {{"id", id},         {"type", "stat"},       {"source", "orders"},
                    {"value", "total"}, {"format", "currency"}, {"span", 4}};
        case 2:
            // A brace list holding a single string becomes a JSON array, so `y` is a list of one
            // field and not a plain string.
            return {{"id", id},        {"type", "chart"}, {"source", "events"}, {"kind", "bar"}, {"x", "day"},
                    {"y", {"amount"}}, {"span", 8},       {"bucket", "day"},    {"time", true}};
        case 3:
            // The row action links to the following page, and the remainder wraps page 49 back to
            // page0. The 50 has to match the page count in big_definition so that the link always
            // points at a page that exists.
            return {{"id", id},
                    {"type", "table"},
                    {"source", "orders"},
                    {"columns", {{{"field", "n"}, {"tones", {{"late", "error"}}}}, {{"field", "qty"}}}},
                    {"row_actions", {{{"label", "Open"}, {"page", fmt::format("page{}", (page + 1) % 50)}}}}};
        case 4:
            return {{"id", id},
                    {"type", "form"},
                    {"action", "create"},
                    {"roles", {"operator"}},
                    {"schema_from", {{"collection", "orders"}}},
                    {"fields", {{{"field", "n"}, {"label", "Name"}}}}};
        case 5:
            // Unlike the form in slot 4, whose schema sits in the definition itself, this one
            // takes its schema from an event type, so checking it needs the catalogue placed in
            // the validation environment.
            return {{"id", id},
                    {"type", "form"},
                    {"action", "raise"},
                    {"roles", {"operator"}},
                    {"schema_from", {{"event", "vendor.updated"}}},
                    {"fields", {{{"field", "vendor_id"}}}}};
        case 6:
            return {{"id", id},
                    {"type", "button_group"},
                    {"buttons",
                     {{{"label", "Raise"}, {"action", "raise"}, {"variant", "primary"}},
                      {{"label", "Docs"}, {"href", "https://example.com/docs"}}}}};
        default:
            // The empty list is spelled json::array() because empty braces would produce null.
            return {{"id", id},
                    {"type", "section"},
                    {"layout", {{"type", "grid"}, {"columns", 6}}},
                    {"components", json::array()}};
    }
}

// Builds 50 pages of 8 components, 400 in all. The collection, sources and actions are declared
// once and shared by the components of every page, so the definition grows in references and not
// in declarations.
json big_definition() {
    json pages = json::array();
    for (int p = 0; p < 50; ++p) {
        json components = json::array();
        for (int slot = 0; slot < 8; ++slot) components.push_back(component(p, slot));
        pages.push_back({{"id", fmt::format("page{}", p)},
                         {"title", fmt::format("Page {}", p)},
                         {"layout", {{"type", "grid"}}},
                         {"components", components}});
    }
    return {
        {"id", "bench"},
        {"title", "Bench"},
        {"collections",
         {{"orders",
           {{"schema",
             {{"type", "object"}, {"properties", {{"n", {{"type", "string"}}}, {"qty", {{"type", "integer"}}}}}}}}}}},
        {"sources", {{"orders", {{"type", "collection"}, {"collection", "orders"}}}, {"events", {{"type", "events"}}}}},
        {"actions",
         {{"create", {{"type", "collection_create"}, {"collection", "orders"}, {"roles", {"operator"}}}},
          {"raise", {{"type", "flow"}, {"roles", {"operator"}}}}}},
        {"navigation", {{"home", "page0"}, {"items", {{{"label", "Start"}, {"page", "page0"}}}}}},
        {"pages", pages},
    };
}

// Built on the first call and then handed out by reference, so the benchmarks work on the same
// definition and none of them times its construction once it exists.
const json& definition() {
    static const json d = big_definition();
    return d;
}

void ValidateApp(benchmark::State& state) {
    kelm::apps::AppValidationEnv env;
    env.catalogue = kelm::events::EventCatalogue::in_memory();
    // One check runs before timing starts. If the definition stops being valid, the benchmark is
    // skipped with the first error's path and message instead of timing a check that ends in
    // errors.
    auto first = kelm::apps::validate_app(definition(), env);
    if (!first.ok()) {
        state.SkipWithError(
            ("the bench definition is invalid: " + first.errors.front().path + ": " + first.errors.front().message)
                .c_str());
        return;
    }
    for (auto _ : state) {
        auto report = kelm::apps::validate_app(definition(), env);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(ValidateApp)->Unit(benchmark::kMillisecond);

// The text is produced once by the project's own writer, outside the loop, so only parsing is
// timed.
void ReadDefinition(benchmark::State& state) {
    const std::string text = kelm::core::to_json_text(definition());
    for (auto _ : state) {
        auto parsed = kelm::core::parse_json_text(text);
        benchmark::DoNotOptimize(parsed);
    }
    // Total bytes are iterations times text length, from which the library derives a throughput:
    // 100 rounds over 60,000 bytes count as 6,000,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadDefinition)->Unit(benchmark::kMillisecond);

// Serialises the shared definition afresh in each round, and the result is kept observable so that
// the call is not optimised away.
void WriteDefinition(benchmark::State& state) {
    for (auto _ : state) {
        auto text = kelm::core::to_json_text(definition());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(WriteDefinition)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
