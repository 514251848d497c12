/*
 * Pins down the histogram's bucket edges, saturation, percentile ranks and text form with values
 * worked out by hand. Stored text is read back through the same parser, so the damaged inputs also
 * fix what a partly unreadable row still yields.
 */
#include "insight/store/latency_histogram.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelm::insight {
namespace {

TEST(LatencyHistogram, BucketOfADuration) {
    const struct {
        std::uint64_t us;
        std::size_t bucket;
    } cases[] = {
        {0, 0},
        {1, 0},
        {2, 8},
        {3, 12},
        {1000, 79},
        {1'000'000, 159},
        {3'900'000'000, 254},  // just under 2^(255/8) µs
        {3'940'000'000, 255},  // about 65.6 minutes
        {std::numeric_limits<std::uint64_t>::max(), 255},
    };
    // The largest duration would give an index near 512 and is held at 255.
    for (const auto& c : cases) EXPECT_EQ(LatencyHistogram::bucket_of(c.us), c.bucket) << c.us;
}

TEST(LatencyHistogram, CountersSaturate) {
    LatencyHistogram h;
    // One below the limit: the first `add` reaches it, and neither the second nor the merge of 5
    // may wrap past it.
    h.counts[8] = std::numeric_limits<std::uint32_t>::max() - 1;
    h.add(2);
    h.add(2);
    EXPECT_EQ(h.counts[8], std::numeric_limits<std::uint32_t>::max());
    LatencyHistogram other;
    other.counts[8] = 5;
    h.merge(other);
    EXPECT_EQ(h.counts[8], std::numeric_limits<std::uint32_t>::max());
}

TEST(LatencyHistogram, PercentileIsTheBucketMiddleCappedByTheMaximum) {
    LatencyHistogram empty;
    EXPECT_EQ(empty.percentile(0.95, 0), 0.0);

    LatencyHistogram at_250ms;
    for (int i = 0; i < 10; ++i) at_250ms.add(250'000);
    // 250,000 µs falls in bucket 143, whose middle is about 251,000, so the cap applies.
    EXPECT_EQ(at_250ms.percentile(0.95, 250'000), 250'000.0);  // the middle lies above every run

    LatencyHistogram at_800ms;
    for (int i = 0; i < 10; ++i) at_800ms.add(800'000);
    // The middle of bucket 156 lies below the maximum, so it is returned as it is, although every
    // call took 800 ms.
    EXPECT_NEAR(at_800ms.percentile(0.95, 800'000) / 1000.0, 774.28, 0.005);

    // Rank ceil(n * q): with 10 counts, q 0.5 is the 5th, q 0 the 1st.
    LatencyHistogram split;
    for (int i = 0; i < 5; ++i) split.add(2);
    for (int i = 0; i < 5; ++i) split.add(1000);
    // Rank 5 is the last count in bucket 8; q 0.51 gives ceil(5.1) = 6, the first in bucket 79.
    EXPECT_DOUBLE_EQ(split.percentile(0.5, 0), std::exp2(8.5 / 8));
    EXPECT_DOUBLE_EQ(split.percentile(0.51, 0), std::exp2(79.5 / 8));
    EXPECT_DOUBLE_EQ(split.percentile(0.0, 0), std::exp2(8.5 / 8));
    EXPECT_DOUBLE_EQ(split.percentile(1.0, 0), std::exp2(79.5 / 8));
}

TEST(LatencyHistogram, TextFormRoundTrips) {
    LatencyHistogram h;
    EXPECT_EQ(h.to_text(), "");
    h.add(0);
    h.add(0);
    h.add(3);
    h.add(1000);
    EXPECT_EQ(h.to_text(), "0:2,12:1,79:1");
    EXPECT_EQ(parse_hist_text(h.to_text()), h);
}

TEST(LatencyHistogram, DamagedTextSkipsOnlyTheBadPieces) {
    // A count one above the 32-bit limit is skipped, not saturated. "8:1:2" splits at its first
    // colon, which leaves "1:2" as a count that does not read.
    const struct {
        const char* text;
        std::size_t index;  // the one counter set, or 256 for none
        std::uint32_t count;
    } cases[] = {
        {"", 256, 0},
        {"3:5,,x:1,300:2,4:", 3, 5},
        {"1:5,1:7", 1, 7},
        {"256:9", 256, 0},
        {"2:", 256, 0},
        {":3", 256, 0},
        {"x:1", 256, 0},
        {"+4:+2", 4, 2},
        {"5", 256, 0},
        {"-1:2", 256, 0},
        {"6:-2", 256, 0},
        {"7:4294967296", 256, 0},
        {"7:4294967295", 7, 4294967295u},
        {"8:1:2", 256, 0},
        {"99999999999999999999:1", 256, 0},
    };
    for (const auto& c : cases) {
        // Whole histograms are compared, so a stray counter set by a bad piece fails the case too.
        LatencyHistogram expected;
        if (c.index < 256) expected.counts[c.index] = c.count;
        EXPECT_EQ(parse_hist_text(c.text), expected) << c.text;
    }
}

}  // namespace
}  // namespace kelm::insight
