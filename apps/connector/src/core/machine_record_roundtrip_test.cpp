/*
 * Draws random machine records and checks that each survives every way of writing and reading it
 * used here. One generator feeds all 400 rounds, so a record depends on the draws made before it.
 * Each round sends the record to text and back, then to a JSON value and back through three
 * readers, and compares every result with the record it started from. That comparison needs values
 * that equal themselves, so the generator keeps to finite numbers.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/machine_record.hpp"
#include "core/machine_record_plain_read.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// Builds varied records from a fixed seed, so that a failure reproduces.
class RecordGenerator {
public:
    explicit RecordGenerator(std::uint64_t seed) : rng_(seed) {}

    CanonicalMachineData record() {
        CanonicalMachineData r;
        for (int i = pick(4); i > 0; --i) r.axes.push_back({text(), number(), pick(2) ? "mm" : text()});
        r.machine.id = text() + "M";  // never empty
        if (pick(2)) r.machine.name = text();
        // text() can repeat a key; the later value then wins and the map ends up smaller than the
        // count drawn.
        for (int i = pick(4); i > 0; --i) r.metadata.insert_or_assign(text(), value(3));
        if (pick(2)) r.quality = quality();
        r.source = text();
        if (pick(2)) r.spindle = TelemetrySpindle{pick(2) ? std::optional<double>(number()) : std::nullopt, number()};
        if (pick(2)) r.status.alarm_code = text();
        if (pick(2)) r.status.alarm_message = text();
        // The cast takes the states to be numbered from 0 to 4; a sixth state would not be drawn
        // until this bound grows.
        r.status.state = static_cast<RunState>(pick(5));
        r.timestamp = instant();
        for (int i = pick(3); i > 0; --i) r.value_quality.insert_or_assign(text(), quality());
        return r;
    }

private:
    // Gives 0 to n - 1, so n must be at least 1: pick(4) yields 0, 1, 2 or 3.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Joins up to four pieces, many of which JSON must escape. Each multi-byte character is one
    // whole piece, so every joined text stays valid UTF-8.
    std::string text() {
        static const std::string pieces[] = {"",
                                             "a",
                                             "Z",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\n",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             " ",
                                             "{",
                                             "axis.X"};
        std::string out;
        for (int i = pick(5); i > 0; --i) out += pieces[pick(16)];
        return out;
    }

    double number() {
        switch (pick(6)) {
            case 0: return 0.0;
            // 0.0 == -0.0 holds for doubles, so a lost sign shows up in the rewritten text.
            case 1: return -0.0;
            case 2: return static_cast<double>(std::uniform_int_distribution<std::int64_t>(-100000, 100000)(rng_));
            case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
            // A fraction from 0.5 to 1 times two to the power of -1000 to 999 spans most of the
            // range of a double without reaching infinity or zero.
            case 4: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(rng_), pick(2000) - 1000);
            default: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_) * 1e-7;
        }
    }

    DataQuality quality() { return static_cast<DataQuality>(pick(3)); }

    Instant instant() {
        Instant t;
        // From the start of year 1 to the end of year 9999, as the reader takes only four-digit
        // years.
        t.seconds = std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(rng_);
        // Whole seconds, milliseconds, microseconds and nanoseconds, to reach each length of
        // fraction. All stay below one second, so no leap second is drawn.
        switch (pick(4)) {
            case 0: t.nanos = 0; break;
            case 1: t.nanos = static_cast<std::uint32_t>(pick(1000)) * 1000000u; break;
            case 2: t.nanos = static_cast<std::uint32_t>(pick(1000000)) * 1000u; break;
            default: t.nanos = static_cast<std::uint32_t>(pick(1000000000)); break;
        }
        return t;
    }

    // Without depth left, arrays and objects fall out of the draw, which ends the recursion:
    // value(3) nests at most three containers.
    json value(int depth) {
        switch (depth > 0 ? pick(8) : pick(6)) {
            case 0: return nullptr;
            case 1: return pick(2) == 1;
            case 2: return std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(rng_);
            case 3: return std::uniform_int_distribution<std::uint64_t>(1ull << 63, UINT64_MAX)(rng_);
            case 4: return number();
            case 5: return text();
            case 6: {
                json a = json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
                return a;
            }
            default: {
                json o = json::object();
                for (int i = pick(4); i > 0; --i) o[text()] = value(depth - 1);
                return o;
            }
        }
    }

    // Shared by every draw: adding, dropping or moving one changes the later records. The standard
    // fixes this engine's sequence but not the distributions' results, so the same seed may give
    // other records with another standard library.
    std::mt19937_64 rng_;
};

TEST(MachineRecordRoundTrip, GeneratedRecordsSurviveTextAndValueForms) {
    RecordGenerator gen(20240501);
    for (int i = 0; i < 400; ++i) {
        const CanonicalMachineData original = gen.record();
        auto text = encode_record_json(original);
        ASSERT_TRUE(text.has_value());

        auto from_text = decode_record_json(*text);
        ASSERT_TRUE(from_text.has_value()) << *text << "\n" << from_text.error().message;
        EXPECT_EQ(*from_text, original) << *text;
        // Writing what was read gives the same bytes.
        EXPECT_EQ(encode_record_json(*from_text).value(), *text);

        const json value = record_to_json_value(original);
        // Giving the record up moves its parts, and builds the same value.
        CanonicalMachineData given_up = original;
        EXPECT_EQ(record_to_json_value(std::move(given_up)), value) << *text;
        auto from_value = CanonicalMachineData::deserialize_value(value);
        ASSERT_TRUE(from_value.has_value()) << *text << "\n" << from_value.error().message;
        EXPECT_EQ(*from_value, original) << *text;
        // A value written from a record with finite numbers has the plain
        // shape, which its own reader takes without the general one.
        auto plain = read_plain_record_value(value, false);
        ASSERT_TRUE(plain.has_value()) << *text;
        EXPECT_EQ(*plain, original) << *text;

        auto from_any = CanonicalMachineData::from_value(value);
        ASSERT_TRUE(from_any.has_value()) << *text;
        EXPECT_EQ(*from_any, original) << *text;
    }
}

}  // namespace
}  // namespace kelm::core
