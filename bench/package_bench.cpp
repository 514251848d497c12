// The cost of checking a package of the largest allowed size (8 MiB): its
// payload canonicalised, hashed (the stored digest) and its Ed25519
// signature verified, beside a plain SHA-256 of the same canonical bytes in
// the same run, with the ratio of the two and the peak resident memory.
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_file.hpp"
#include "packages/signature.hpp"

namespace {

using namespace kelm::packages;
using kelm::core::generate_key_pair;
using kelm::core::KeyPair;

// Peak resident memory since the last reset, in KiB (Linux: VmHWM).
std::int64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A signed package file just under the size bound: many example documents
// with strings, numbers and nested objects.
std::string package_file_text(const KeyPair& key) {
    Envelope e;
    e.format = std::string(kPackageFormat);
    e.payload = {{"manifest",
                  {{"name", "com.example.bench"},
                   {"version", "1.0.0"},
                   {"title", "Bench"},
                   {"description", "Large examples."},
                   {"author", "Bench"},
                   {"license", "MIT"},
                   {"requires", "2.0.0"}}},
                 {"contents", {{"examples", nlohmann::json::array()}}}};
    auto& examples = e.payload["contents"]["examples"];
    const auto example = [](std::size_t i) {
        return nlohmann::json{{"id", "example-" + std::to_string(i)},
                              {"title", "Example \"" + std::to_string(i) + "\"\tof the bench"},
                              {"values", {i, static_cast<double>(i) * 0.5, -static_cast<double>(i) / 3.0}},
                              {"node", {{"type", "transform"}, {"script", "return record;"}, {"on", true}}}};
    };
    // The size of one example in the file, from a thousand of them; then
    // fill to just under the bound, leaving room for the signature.
    const std::size_t empty_size = envelope_file_text(e).size();
    for (std::size_t i = 0; i < 1000; ++i) examples.push_back(example(i));
    const std::size_t per_example = (envelope_file_text(e).size() - empty_size) / 1000 + 1;
    const std::size_t count = (kMaxPackageBytes - empty_size - 4096) / per_example;
    for (std::size_t i = 1000; i < count; ++i) examples.push_back(example(i));
    for (std::size_t size = envelope_file_text(e).size(); size > kMaxPackageBytes - 4096;
         size = envelope_file_text(e).size())
        examples.erase(examples.end() - static_cast<std::ptrdiff_t>((size - (kMaxPackageBytes - 4096)) / per_example + 1),
                       examples.end());
    (void)sign_envelope(e, key, kOfficialKeyId);
    return envelope_file_text(e);
}

void BM_CheckPackage8MiB(benchmark::State& state) {
    const KeyPair key = generate_key_pair().value();
    // The bench key stands in for the built-in one.
    const Keyring ring = Keyring::official(key.public_key);
    const std::string text = package_file_text(key);
    const Envelope envelope = Envelope::parse(text).value();
    const std::string canonical = canonical_json(envelope.payload);
    using Clock = std::chrono::steady_clock;
    double package_ms = 0;
    double sha256_ms = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const auto t0 = Clock::now();
        // What a check does: the digest of the canonical payload, then the
        // signature over the same bytes.
        benchmark::DoNotOptimize(canonical_sha256_hex(envelope.payload));
        auto trust = verify_envelope(envelope, ring);
        if (!trust || trust->kind != TrustKind::official) state.SkipWithError("the bench package does not verify");
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(kelm::core::sha256_hex(canonical));
        const auto t2 = Clock::now();
        package_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        sha256_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        peak = std::max(peak, peak_rss_kib());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["file_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["package_ms"] = package_ms / n;
    state.counters["sha256_ms"] = sha256_ms / n;
    state.counters["ratio"] = sha256_ms > 0 ? package_ms / sha256_ms : 0;
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canonical.size()));
}

}  // namespace

BENCHMARK(BM_CheckPackage8MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
