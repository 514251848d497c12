// Cost of checking a record against an event type's compiled schema, as the
// validate node does for every record: a valid `ticket.sold` record and one
// that breaks 25 rules (the check keeps 20), each beside the core JSON
// reader's parse of the same record as the baseline; allocations per check
// are counted. Also the compile time of a schema of 256 KiB.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Replaces the global operator new, so allocations made through it by library code in the program
// count as well; plain new[] forwards here by default. Relaxed order is enough because the counter
// guards no other data. malloc(0) may return null, which would look like exhausted memory, so a
// zero size asks for one byte.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const kTicketSoldSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["order_id", "sold_at", "venue", "currency", "lines", "total"],
  "properties": {
    "order_id": {"type": "string", "pattern": "^ORD-[0-9]{6,}$"},
    "sold_at": {"type": "string", "format": "date-time"},
    "customer_email": {"type": "string", "format": "email", "x-sensitive": true},
    "venue": {"type": "string", "minLength": 1, "maxLength": 120},
    "currency": {"enum": ["EUR", "USD", "GBP", "CHF"]},
    "channel": {"enum": ["web", "box_office", "partner"]},
    "lines": {
      "type": "array",
      "minItems": 1,
      "maxItems": 50,
      "items": {
        "type": "object",
        "required": ["event_id", "seat", "quantity", "unit_price"],
        "properties": {
          "event_id": {"type": "string", "format": "uuid"},
          "seat": {"type": "string", "maxLength": 16},
          "quantity": {"type": "integer", "minimum": 1, "maximum": 20},
          "unit_price": {"type": "number", "exclusiveMinimum": 0},
          "discount_code": {"type": ["string", "null"]}
        },
        "additionalProperties": false
      }
    },
    "total": {"type": "number", "minimum": 0}
  },
  "additionalProperties": false
})";

const char* const kValidRecord = R"({
  "order_id": "ORD-0012345", "sold_at": "2026-05-01T19:30:00Z", "customer_email": "ana@example.com",
  "venue": "Hall North", "currency": "EUR", "channel": "web",
  "lines": [
    {"event_id": "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "seat": "A12", "quantity": 2, "unit_price": 45.5, "discount_code": null},
    {"event_id": "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "seat": "A13", "quantity": 1, "unit_price": 45.5}
  ],
  "total": 136.5
})";

// 25 broken rules: five at the top, four in each of five lines.
std::string broken_record() {
    // At the top, order_id misses its pattern, sold_at is no date-time, venue is empty, currency
    // is not listed and total is below 0. In each line, event_id is no uuid, seat has 20
    // characters against a limit of 16, quantity is below 1 and unit_price is not above 0. All
    // required keys are present, so none of the 25 is a missing key.
    std::string lines;
    for (int i = 0; i < 5; ++i) {
        if (i) lines += ",";
        lines += R"({"event_id": "nope", "seat": "XXXXXXXXXXXXXXXXXXXX", "quantity": 0, "unit_price": -1})";
    }
    return R"({"order_id": "42", "sold_at": "yesterday", "venue": "", "currency": "XYZ", "lines": [)" + lines +
           R"(], "total": -5})";
}

std::shared_ptr<const kelm::core::CompiledSchema> ticket_schema() {
    kelm::core::JsonSchemaOptions options;
    // Six of the 25 broken rules are formats: sold_at and five event_id values. If they did not
    // count, 19 would remain and the broken record would miss the 20 violations that check
    // expects.
    options.format_assertion = true;
    // Compiled on the first call and shared by later ones, which no longer use the options they
    // build.
    static auto compiled = *kelm::core::compile_json_schema(*kelm::core::parse_json_text(kTicketSoldSchema), options);
    return compiled;
}

void check(benchmark::State& state, const std::string& text, std::size_t expected) {
    auto schema = ticket_schema();
    const auto record = *kelm::core::parse_json_text(text);
    // Confirms the work before timing it. The valid record must give 0; for the broken one the cap
    // cuts 25 findings to 20. A mismatch ends the run with an error instead of timing different
    // work.
    if (schema->violations(record, 20).size() != expected) {
        state.SkipWithError("unexpected number of violations");
        return;
    }
    // Read after the schema, the parsed record and the trial call exist, so their allocations stay
    // out of allocs/check.
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto v = schema->violations(record, 20);
        benchmark::DoNotOptimize(v);
    }
    state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/check"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void parse(benchmark::State& state, const std::string& text) {
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto v = kelm::core::parse_json_text(text);
        benchmark::DoNotOptimize(v);
    }
    state.counters["parses/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/parse"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void CheckValidTicketSold(benchmark::State& state) { check(state, kValidRecord, 0); }
BENCHMARK(CheckValidTicketSold);
void ParseValidTicketSold(benchmark::State& state) { parse(state, kValidRecord); }
BENCHMARK(ParseValidTicketSold);
void CheckBrokenTicketSold(benchmark::State& state) { check(state, broken_record(), 20); }
BENCHMARK(CheckBrokenTicketSold);
void ParseBrokenTicketSold(benchmark::State& state) { parse(state, broken_record()); }
BENCHMARK(ParseBrokenTicketSold);

// About 256 KiB of compact schema text: many object definitions with
// patterns, formats and references between them.
nlohmann::json large_schema() {
    nlohmann::json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"}, {"type", "object"}};
    int i = 0;
    // Each pass serializes the whole schema to learn its size, which is slow but happens outside
    // the timed loop. One pass adds less than 400 bytes, so stopping 400 short keeps the result
    // below 256 KiB.
    while (kelm::core::to_json_text(schema).size() < 256 * 1024 - 400) {
        const std::string name = "def" + std::to_string(i);
        // The reference goes to definition i / 2, so its target is always defined: def5 points to
        // def2, def2 to def1, def1 to def0, and def0 to itself, which makes it recursive. The
        // number in the code pattern gives each definition a different pattern.
        schema["$defs"][name] = {
            {"type", "object"},
            {"required", {"id", "code"}},
            {"properties",
             {{"id", {{"type", "string"}, {"format", "uuid"}}},
              {"code", {{"type", "string"}, {"pattern", "^[A-Z]{3}-" + std::to_string(i) + "$"}}},
              {"amount", {{"type", "number"}, {"minimum", 0}}},
              {"next", {{"$ref", "#/$defs/def" + std::to_string(i / 2)}}}}}};
        schema["properties"]["p" + std::to_string(i)] = {{"$ref", "#/$defs/" + name}};
        i += 1;
    }
    return schema;
}

void CompileSchemaOf256KiB(benchmark::State& state) {
    const auto schema = large_schema();
    kelm::core::JsonSchemaOptions options;
    options.format_assertion = true;
    for (auto _ : state) {
        // The result is destroyed at the end of each pass, so the time covers releasing the
        // compiled schema as well as building it.
        auto compiled = kelm::core::compile_json_schema(schema, options);
        if (!compiled) state.SkipWithError(compiled.error().message.c_str());
        benchmark::DoNotOptimize(compiled);
    }
    // Reports the real size, since large_schema lands near 256 KiB rather than exactly on it.
    state.counters["schema_bytes"] = static_cast<double>(kelm::core::to_json_text(schema).size());
}
BENCHMARK(CompileSchemaOf256KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
