/*
 * Checks the exact JSON text produced for the shared sample records, then that reading it gives
 * the record back. The first tests fix member order, omission of optionals and empties, kept
 * members, choices and number types by literal comparison. The last one feeds pseudo-random
 * records from Generator through both the text and the JSON value route. The seed is constant, so
 * a failing round recurs on each run with the same build.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/record_test_types.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

TEST(RecordWrite, DeclaredOrderWithAbsentOptionalsAndEmptyContainersLeftOut) {
    Sample s;
    s.machine = Ref{"m1", std::nullopt};
    s.source = "modbus";
    s.status.state = RunState::alarm;
    // An optional holding an empty string is present, not absent, so "alarmCode":"" is expected in
    // the output.
    s.status.alarm_code = "";
    EXPECT_EQ(write_json_text(s),
              R"({"machine":{"id":"m1"},"source":"modbus","status":{"alarmCode":"","state":"alarm"}})");

    s.axes.push_back(Spindle{std::nullopt, 8000.0});
    // Inserted as "b" then "A" but expected as "A" then "b": upper case sorts before lower case
    // bytewise.
    s.states["b"] = RunState::idle;
    s.states["A"] = RunState::running;
    s.spindle = Spindle{41.5, 12.0};
    EXPECT_EQ(write_json_text(s),
              R"({"axes":[{"speed":8000.0}],"machine":{"id":"m1"},"states":{"A":"running","b":"idle"},)"
              R"("spindle":{"load":41.5,"speed":12.0},"source":"modbus","status":{"alarmCode":"","state":"alarm"}})");
}

TEST(RecordWrite, WriteNullAndNonEmptyDefaults) {
    // `api_token` writes null when absent; empty lists without skip_empty are written.
    EXPECT_EQ(write_json_text(Connector{}),
              R"({"name":"","health_check_port":0,"bind_addr":"127.0.0.1","cors_origins":[],"push_headers":{},)"
              R"("mcp":{"enabled":true,"read_only":false},"api_token":null})");
}

TEST(RecordWrite, KeptMembersFollowNamedOnesInKeyOrder) {
    // The unnamed members arrive mixed with the named ones and come out last, as Zed, alpha, zeta.
    // The object inside alpha is reordered as well, since nlohmann::json keeps object keys sorted.
    auto e = read_json_value<Edge>(json::parse(R"({"to":"b","zeta":true,"from":"a","Zed":1,"alpha":{"b":1,"a":2}})"));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(write_json_text(*e),
              R"({"id":"","from":"a","from_port":"out","to":"b","Zed":1,"alpha":{"a":2,"b":1},"zeta":true})");

    auto d = read_json_value<Doc>(json::parse(R"({})"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(write_json_text(*d), R"({"nodes":[],"edges":[]})");
}

TEST(RecordWrite, ChoicesAndHandedOnMembers) {
    EXPECT_EQ(write_json_text(Transport(Serial{"/dev/ttyS0", 9600})),
              R"({"type":"serial","device":"/dev/ttyS0","baud":9600})");
    // Target carries no tag, so the held string is written bare, without an object around it.
    EXPECT_EQ(write_json_text(Target(std::string("h"))), R"("h")");
    Printer p{"front", Tcp{"10.0.0.5", 9100}};
    const std::string text = write_json_text(p);
    EXPECT_EQ(text, R"({"name":"front","type":"tcp","host":"10.0.0.5","port":9100})");
    // Reading back shows that the flattened type, host and port still find their way into
    // transport, although they sit beside name.
    auto back = read_json_value<Printer>(json::parse(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->transport, p.transport);
}

TEST(RecordWrite, ToJsonValueKeepsIntegersAndFloats) {
    Widths w;
    // Both extremes need full 64-bit integers: UINT64_MAX exceeds int64, and a detour through
    // double would round it.
    w.u64 = UINT64_MAX;
    w.i64 = INT64_MIN;
    w.f64 = 0.1;
    const json v = to_json_value(w);
    EXPECT_TRUE(v.at("u64").is_number_unsigned());
    EXPECT_EQ(v.at("u64").get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(v.at("i64").get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(v.at("f64").is_number_float());
    EXPECT_EQ(v.at("f64").get<double>(), 0.1);
}

// A small deterministic generator: every record it makes must read back
// equal from its own text, whatever combination of optionals, empties,
// words and awkward texts it holds.
class Generator {
public:
    // The seed must not be zero: shifts and xors of zero give zero, so next() would return 0 for
    // ever.
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    // A xorshift step. Every draw advances the one shared state, so adding or reordering a draw
    // changes all the records generated after it.
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    bool coin() { return next() % 2 == 0; }
    std::string text() {
        static const char* const pieces[] = {"", "a", "\"", "\\", "\n", "\x01", "é", "/", "日本", " ", "{", "0"};
        std::string out;
        // Joins zero to three pieces, so escapes, control characters and multi-byte UTF-8 also
        // meet side by side. The empty piece means even a non-zero count can give "".
        for (auto n = next() % 4; n > 0; --n) out += pieces[next() % std::size(pieces)];
        return out;
    }
    double number() {
        // Includes the smallest positive double, 5e-324. Because -0.0 == 0.0, comparing records by
        // value can't reveal a lost sign.
        static const double values[] = {0.0, -0.0, 1.0, -1.5, 0.1, 1e16, 1.5e-7, 5e-324, 8000.0, 123456.789};
        return values[next() % std::size(values)];
    }
    // Braced initialisation evaluates left to right, so the order of draws is fixed; ordinary
    // function arguments would leave it to the compiler.
    Spindle spindle() { return Spindle{coin() ? std::optional<double>(number()) : std::nullopt, number()}; }
    Sample sample() {
        Sample s;
        for (auto n = next() % 3; n > 0; --n) s.axes.push_back(spindle());
        s.machine.id = "m" + text();
        if (coin()) s.machine.name = text();
        // A repeated key overwrites the earlier entry, so the map can end up smaller than n. Since
        // C++17 the right side of the assignment is evaluated first: the state is drawn before its
        // key.
        for (auto n = next() % 3; n > 0; --n) s.states[text()] = static_cast<RunState>(next() % 3);
        if (coin()) s.spindle = spindle();
        s.source = text();
        if (coin()) s.status.alarm_code = text();
        if (coin()) s.status.alarm_message = text();
        s.status.state = static_cast<RunState>(next() % 3);
        return s;
    }
    Connector connector() {
        Connector c;
        c.name = text();
        // The cast keeps the low 16 bits, so the whole port range can occur, 0 included.
        c.port = static_cast<std::uint16_t>(next());
        for (auto n = next() % 3; n > 0; --n) c.origins.push_back(text());
        for (auto n = next() % 3; n > 0; --n) c.headers[text()] = text();
        if (coin()) c.queue = Queue{coin(), next(), coin() ? Policy::block : Policy::evict_oldest};
        c.mcp = Mcp{coin(), coin()};
        if (coin()) c.token = text();
        if (coin()) c.level = coin() ? Level::low : Level::high;
        return c;
    }

private:
    std::uint64_t state_;
};

// Each round sends a Sample through text and a Connector through a JSON value. Both come from one
// generator, so the records of a round depend on all earlier rounds.
TEST(RecordRoundTrip, GeneratedRecordsReadBackEqual) {
    Generator gen(0x9e3779b97f4a7c15ULL);
    for (int i = 0; i < 300; ++i) {
        const Sample s = gen.sample();
        const std::string text = write_json_text(s);
        auto back = read_json_value<Sample>(json::parse(text));
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().with_path();
        EXPECT_EQ(*back, s) << text;
        // Writing the result again must give identical text, which also catches differences that
        // the records' operator== would not show.
        EXPECT_EQ(write_json_text(*back), text);

        const Connector c = gen.connector();
        auto cback = read_json_value<Connector>(to_json_value(c));
        ASSERT_TRUE(cback.has_value()) << write_json_text(c) << ": " << cback.error().with_path();
        EXPECT_EQ(*cback, c) << write_json_text(c);
    }
}

}  // namespace
}  // namespace kelm::core
