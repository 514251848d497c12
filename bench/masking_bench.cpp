// Cost of masking what the service shows: scrubbing a log line against a
// registry of secret values (empty, and full at its bound), the whole masking
// of a record with the personal-data presets, and URL redaction.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "privacy/masking.hpp"
#include "privacy/privacy_settings.hpp"
#include "privacy/url_redaction.hpp"
#include "secrets/secret_registry.hpp"

namespace {

// Holds none of the values registered below, so the scrub benchmark times a line in which no
// registered secret occurs.
const std::string kLogLine =
    "POST https://erp.example.com/api/v2/orders failed: 502 Bad Gateway after 3 attempts "
    "(upstream said: {\"error\":\"timeout\",\"request_id\":\"a8f3c2\"}) for device M-0042";

void ScrubLineRegistryOfSize(benchmark::State& state) {
    kelm::secrets::SecretRegistry registry;
    // With argument 0 the loop adds nothing and the registry stays empty. With 16 it holds
    // "secret-value-0" to "secret-value-15". Filling it happens before the timed loop.
    for (std::int64_t i = 0; i < state.range(0); ++i) registry.add("secret-value-" + std::to_string(i));
    for (auto _ : state) {
        auto scrubbed = registry.scrub(kLogLine);
        benchmark::DoNotOptimize(scrubbed);
    }
    // Lets the library report throughput in bytes per second, counted by the length of the input
    // line.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogLine.size()));
}
BENCHMARK(ScrubLineRegistryOfSize)->Arg(0)->Arg(16)->Arg(2048);

void RedactRecordWithPiiPresets(benchmark::State& state) {
    // Building the rules can fail. The error is then reported and the function returns before the
    // loop, so no figure appears for a run without rules.
    auto rules = kelm::privacy::build_privacy_rules(kelm::privacy::PrivacyConfig{{"@pii", "@pii-values"}});
    if (!rules) {
        state.SkipWithError(rules.error().message.c_str());
        return;
    }
    // The rules are installed apart from the call that uses them: redact_value below takes only
    // the value. They must be in place before the loop starts.
    kelm::privacy::set_privacy_rules(std::move(*rules));
    // Personal data sits both under named members and inside the free text of "note", among plain
    // numbers. Parsing happens once, outside the timing.
    const auto record = nlohmann::json::parse(
        R"({"machine":{"id":"M-0042","operator":{"full_name":"Ann Lee","email":"ann@example.com"}},)"
        R"("status":{"state":"running","note":"call +62 812 3456 7890"},"spindle":{"load":37.5,"speed":8000.0},)"
        R"("axes":[{"name":"X","position":12.5},{"name":"Y","position":-3.25}]})");
    for (auto _ : state) {
        // redact_value changes its argument in place, so each iteration needs an unmasked copy.
        // The figure includes the cost of that copy.
        auto value = record;
        kelm::privacy::redact_value(value);
        benchmark::DoNotOptimize(value);
    }
    // Puts back an empty rule set, so that these rules do not carry over into whatever runs next
    // in the process.
    kelm::privacy::set_privacy_rules({});
}
BENCHMARK(RedactRecordWithPiiPresets);

void RedactPushEndpoint(benchmark::State& state) {
    // User info, a long path segment and a query key stand in one URL, so a single call meets each
    // of these places.
    const std::string url =
        "https://user:pw@app.example.com:8443/api/inbound-webhooks/receive/3f9a7c1e5b2d4f60a8c7?api_key=k&page=2";
    for (auto _ : state) {
        auto shown = kelm::privacy::redact_url(url, true);
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(RedactPushEndpoint);

}  // namespace

BENCHMARK_MAIN();
