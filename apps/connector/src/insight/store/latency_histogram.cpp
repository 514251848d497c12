/*
 * Counts durations on a log scale and estimates percentiles from the counts. `add` picks a counter
 * through `bucket_of`, `merge` folds histograms together, and `to_text` and `parse_hist_text`
 * carry the counters to text and back. `percentile` runs the scale in reverse, so its answer is as
 * coarse as a bucket. Nothing here locks; callers that share a histogram must guard it.
 */
#include "insight/store/latency_histogram.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kelm::insight {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Compared before adding, because `a + b` would wrap.
    return a > kCounterMax - b ? kCounterMax : a + b;
}

// Decimal digits with an optional leading '+', nothing else.
template <class T>
bool read_unsigned(std::string_view text, T& out) {
    // `from_chars` takes no '+', so it is removed first; a '-' or a blank fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::size_t LatencyHistogram::bucket_of(std::uint64_t duration_us) {
    // log2(0) is minus infinity and must not reach the cast below.
    if (duration_us < 2) return 0;
    // For 3 µs, 8 * log2(3) is about 12.7, which gives bucket 12.
    const double index = std::floor(8.0 * std::log2(static_cast<double>(duration_us)));
    return index >= 255.0 ? 255 : static_cast<std::size_t>(index);
}

void LatencyHistogram::add(std::uint64_t duration_us) {
    auto& counter = counts[bucket_of(duration_us)];
    counter = saturating_add(counter, 1);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = saturating_add(counts[i], other.counts[i]);
}

std::uint64_t LatencyHistogram::total() const {
    // 256 counters of 32 bits sum to less than 2^40, so this cannot overflow.
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    return n;
}

double LatencyHistogram::percentile(double q, std::uint64_t max_us) const {
    const std::uint64_t n = total();
    if (n == 0) return 0.0;
    auto rank = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * q));
    // Rank 0 would stop at bucket 0 even when that is empty.
    if (rank == 0) rank = 1;
    if (rank > n) rank = n;
    std::size_t index = 0;
    std::uint64_t running = 0;
    for (; index < counts.size(); ++index) {
        running += counts[index];
        if (running >= rank) break;
    }
    // The rank is at most `n`, so the loop has stopped at a valid index. Bucket 8 runs from 2 to
    // about 2.18 µs and yields about 2.09.
    const double middle = std::exp2((static_cast<double>(index) + 0.5) / 8.0);
    if (max_us > 0 && middle >= static_cast<double>(max_us)) return static_cast<double>(max_us);
    return middle;
}

std::string LatencyHistogram::to_text() const {
    std::string out;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        if (!out.empty()) out += ',';
        out += std::to_string(i);
        out += ':';
        out += std::to_string(counts[i]);
    }
    return out;
}

LatencyHistogram parse_hist_text(std::string_view text) {
    LatencyHistogram hist;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        std::uint64_t index = 0;
        std::uint32_t count = 0;
        if (!read_unsigned(piece.substr(0, colon), index) || !read_unsigned(piece.substr(colon + 1), count)) continue;
        if (index <= 255) hist.counts[index] = count;
    }
    return hist;
}

}  // namespace kelm::insight
