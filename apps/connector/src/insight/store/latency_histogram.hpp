// The mergeable latency histogram of the insight store: 256 saturating
// counters on a log scale of eight buckets per doubling of microseconds,
// its sparse text form and the percentile estimate read from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::insight {

struct LatencyHistogram {
    std::array<std::uint32_t, 256> counts{};

    // 0 and 1 µs in bucket 0, else min(floor(8 * log2 d), 255).
    static std::size_t bucket_of(std::uint64_t duration_us);

    void add(std::uint64_t duration_us);
    // Counter by counter, saturating.
    void merge(const LatencyHistogram& other);
    std::uint64_t total() const;
    // The geometric middle of the bucket holding rank ceil(n * q), capped by
    // `max_us` when that is above 0; 0 for an empty histogram.
    double percentile(double q, std::uint64_t max_us) const;
    // "index:count" of every non-zero counter, ascending, joined by ",".
    std::string to_text() const;

    bool operator==(const LatencyHistogram&) const = default;
};

// Reads the text form back; pieces that do not read (empty, no ':', a bad
// number, an index above 255) are skipped, a later pair wins.
LatencyHistogram parse_hist_text(std::string_view text);

}  // namespace kelm::insight
