// The record a script is given from a value in memory is the one JSON.parse
// makes of that value's text: what the script can observe of it is compared
// case by case, through the two roads into the same engine.
#include "sandbox/js_record.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/machine_record.hpp"
#include "sandbox/js_sandbox.hpp"
#include "sandbox/sandbox_test_support.hpp"

namespace kelm::sandbox {
namespace {

using nlohmann::json;

// Spells out everything a script can tell of a parsed value: kinds, number
// bits (-0 and rounding), string lengths in UTF-16 units, own keys in the
// engine's order, each property's attributes and every prototype.
constexpr auto describe = R"js(
function d(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) {
    const own = Reflect.ownKeys(v).length === v.length + 1 ? "" : "!holes";
    const proto = Object.getPrototypeOf(v) === Array.prototype ? "" : "!proto";
    return "[" + v.map(d).join(",") + "]" + own + proto;
  }
  switch (typeof v) {
    case "number": return Object.is(v, -0) ? "-0" : String(v);
    case "string": return JSON.stringify(v) + "#" + v.length;
    case "boolean": return String(v);
    case "object": {
      const members = Reflect.ownKeys(v).map(k => {
        const p = Object.getOwnPropertyDescriptor(v, k);
        const attrs = p.writable && p.enumerable && p.configurable ? "" : "!attrs";
        return JSON.stringify(k) + attrs + "=" + d(p.value);
      });
      return "{" + members.join(",") + "}" + (Object.getPrototypeOf(v) === Object.prototype ? "" : "!proto");
    }
  }
  return "?" + typeof v;
}
function transform(r) { return {seen: d(r)}; }
)js";

// Runs one record through the script and returns its description. Text, JSON value and typed
// record differ only in the view passed in, so differing results come from how the record was
// made.
json seen_by_script(JsSandbox& s, JsRecordView record) {
    auto out = s.call_transform(record, "{}");
    if (auto* error = std::get_if<TransformError>(&out)) {
        ADD_FAILURE() << error->message;
        // Null lets the caller's loop go on to the next case. Two failing roads would compare
        // equal here, but the failure added above still fails the test.
        return nullptr;
    }
    return std::get<json>(out).at("seen");
}

// Wraps the array [1] in `levels` objects, giving `levels` + 1 containers: nested(2) is
// {"n":{"n":[1]}}. With the outer object at depth d, the array sits at depth d + `levels`, which
// the depth cases below rely on.
json nested(int levels) {
    json v = json::array({1});
    for (int i = 0; i < levels; ++i) v = json{{"n", std::move(v)}};
    return v;
}

TEST(JsRecordBuild, TheScriptSeesWhatTheTextWouldGiveIt) {
    auto loaded = JsSandbox::load_script(describe, testing::roomy_limits);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto& s = **loaded;
    struct Case {
        const char* what;
        json value;
        // What the script reads, where the case pins it down.
        const char* want = nullptr;
    };
    // Cases without `want` only require both roads to agree. In the key-order case the JSON value
    // holds "10", "2", "a", "b", and the engine lists integer-like keys first by number: 2, 10, a,
    // b. The integer 9007199254740993 is 2^53 + 1, which no double holds, so it reads as
    // 9007199254740992. The `__proto__` case needs members defined rather than set, as setting
    // would change the prototype instead. Strings with a NUL carry an explicit length because a
    // bare literal would end there.
    const Case cases[] = {
        {"scalars at the top", json(true)},
        {"null", json(nullptr), "null"},
        {"key order, integer-like keys first",
         json{{"b", 1}, {"a", 2}, {"10", 3}, {"2", 4}},
         R"({"2"=4,"10"=3,"a"=2,"b"=1})"},
        {"a key named __proto__ is an own member",
         json{{"__proto__", {{"x", 1}}}},
         R"({"__proto__"={"x"=1}})"},
        {"integers past 2^53 round alike",
         json::array({9007199254740993LL, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::uint64_t>::max(), 0, -1})},
        {"floats keep their bits", json::array({-0.0, 0.1, 1.5, 1e300, -2.5e-308, 5e-324, 21.5})},
        {"non-finite numbers read as null",
         json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}),
         "[null,null,null]"},
        {"strings", json::array({"", "\xc3\xa9", std::string("a\0b", 3), "\xf0\x9f\x98\x80", "\"q\\\n"})},
        {"names: not ASCII, long, with a NUL, empty",
         json{{"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", 1},
              {std::string(100, 'k'), 2},
              {std::string("a\0b", 3), 3},
              {"", 4}}},
        {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a"=[],"o"={}})"},
        {"a machine record",
         json::parse(R"({"machine":{"id":"M1","name":"Press"},"spindle":{"speed":1200.0,"load":35.5},)"
                     R"("axes":[{"name":"X","position":125.5}],"metadata":{"temp":21.5,"seq":"r-1-7"}})")},
        {"deep nesting", nested(200)},
    };
    for (const auto& c : cases) {
        // Asserted before the value is handed over: one that does not build would make the call
        // fail rather than give a description to compare.
        ASSERT_TRUE(builds_as_is(c.value)) << c.what;
        const std::string text = core::to_json_text(c.value);
        // The view points into `text`, which has to stay alive until the call returns.
        const json from_text = seen_by_script(s, std::string_view(text));
        EXPECT_EQ(seen_by_script(s, &c.value), from_text) << c.what;
        // `want` is checked against the text road alone; the comparison above carries it over to
        // the built value.
        if (c.want) EXPECT_EQ(from_text, c.want) << c.what;
    }
}

// A typed machine record reaches the script as its JSON value would, built
// without that value; which records go that way is which JSON values would.
TEST(JsRecordBuild, ATypedRecordIsBuiltAsItsJsonValue) {
    auto loaded = JsSandbox::load_script(describe, testing::roomy_limits);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto& s = **loaded;
    const auto base = [] {
        core::CanonicalMachineData r;
        r.machine.id = "M1";
        r.source = "bench";
        r.status.state = core::RunState::running;
        r.timestamp = core::Instant{1766030400, 123456789};
        return r;
    };
    // Each case starts from a fresh copy of the base record, so a change made for one cannot leak
    // into another.
    const auto with = [&](auto change) {
        auto r = base();
        change(r);
        return r;
    };
    struct Case {
        const char* what;
        core::CanonicalMachineData record;
    };
    const Case built[] = {
        {"the members every record has", base()},
        {"every member",
         with([](auto& r) {
             // The description writes -0 and 0 differently, so Y's position shows a lost sign.
             r.axes = {{"X", 125.5, "mm"}, {"Y", -0.0, "mm"}};
             r.machine.name = "Press 1";
             // "10" and "2" are integer-like, so the script sees 2 and then 10 ahead of the other
             // metadata keys, whatever order they were defined in.
             r.metadata = {{"temp", 21.5},
                           {"seq", "r-1-7"},
                           {"nested", json{{"b", 1}, {"a", json::array({1, "x", nullptr})}}},
                           {"10", 3},
                           {"2", 4}};
             r.quality = core::DataQuality::uncertain;
             r.spindle = core::TelemetrySpindle{35.5, 1200.0};
             r.status = {"E12", "door open", core::RunState::alarm};
             r.value_quality = {{"spindle.speed", core::DataQuality::bad},
                                {"axis.X.position", core::DataQuality::good}};
         })},
        {"numbers without a JSON form",
         with([](auto& r) {
             r.axes = {{"X", std::nan(""), "mm"}};
             // The two gaps end differently: an absent load leaves its member out, while an
             // infinite speed stays as a member holding null.
             r.spindle = core::TelemetrySpindle{std::nullopt, std::numeric_limits<double>::infinity()};
         })},
        {"texts beyond ASCII, empty ones",
         with([](auto& r) {
             // The name is 13 bytes but 10 UTF-16 units: 7 ASCII characters, one for the accented
             // letter and two for the emoji. The description prints that length, so a text copied
             // byte by byte would show.
             r.machine.name = "Presse-\xc3\xa9\xf0\x9f\x98\x80";
             r.axes = {{"", 1.0, "\xc2\xb5m"}};
             r.metadata = {{"\xd0\xba", "\xe2\x82\xac"}, {"", ""}};
             r.status.alarm_message = std::string("a\0b", 3);
         })},
        {"an empty machine id, which a reader refuses", with([](auto& r) { r.machine.id.clear(); })},
    };
    // Each record takes three roads: as text, as a JSON value and as the typed record. The text is
    // the reference for the other two.
    for (const auto& c : built) {
        const json value = core::record_to_json_value(c.record);
        ASSERT_TRUE(record_builds_as_is(c.record)) << c.what;
        ASSERT_TRUE(builds_as_is(value)) << c.what;
        const std::string text = core::to_json_text(value);
        const json from_text = seen_by_script(s, std::string_view(text));
        EXPECT_EQ(seen_by_script(s, &value), from_text) << c.what;
        EXPECT_EQ(seen_by_script(s, &c.record), from_text) << c.what;
    }
    // Each case spoils one member, so a check dropped from `record_builds_as_is` shows up under
    // that member's name. In the depth case the metadata value starts at depth 2 and has 510
    // wrappers, which puts its inner array at 512, the first depth refused.
    const Case left[] = {
        {"an axis name that is not UTF-8", with([](auto& r) { r.axes = {{"X\xff", 1.0, "mm"}}; })},
        {"a unit that is not UTF-8", with([](auto& r) { r.axes = {{"X", 1.0, "\xc0\x80"}}; })},
        {"a machine id that is not UTF-8", with([](auto& r) { r.machine.id = "M\xff"; })},
        {"a machine name that is not UTF-8", with([](auto& r) { r.machine.name = "\xed\xa0\x80"; })},
        {"a metadata key that is not UTF-8", with([](auto& r) { r.metadata = {{"k\xff", 1}}; })},
        {"a metadata text that is not UTF-8", with([](auto& r) { r.metadata = {{"k", json::array({"\xff"})}}; })},
        {"metadata past the builder's depth",
         with([](auto& r) { r.metadata = {{"deep", nested(static_cast<int>(js_record_max_depth) - 2)}}; })},
        {"binary metadata", with([](auto& r) { r.metadata = {{"b", json::binary({1})}}; })},
        {"a source that is not UTF-8", with([](auto& r) { r.source = "s\xff"; })},
        {"an alarm code that is not UTF-8", with([](auto& r) { r.status.alarm_code = "\xff"; })},
        {"an alarm text that is not UTF-8", with([](auto& r) { r.status.alarm_message = "\xff"; })},
        {"a value-quality path that is not UTF-8",
         with([](auto& r) { r.value_quality = {{"axis.\xff", core::DataQuality::good}}; })},
    };
    // No script runs here. The typed check and the check of the equivalent JSON value must both
    // refuse, or the same record would take different roads depending on its form.
    for (const auto& c : left) {
        EXPECT_FALSE(record_builds_as_is(c.record)) << c.what;
        EXPECT_FALSE(builds_as_is(core::record_to_json_value(c.record))) << c.what;
    }
    // At the builder's depth it still builds, both ways.
    const auto deep = with([](auto& r) { r.metadata = {{"deep", nested(static_cast<int>(js_record_max_depth) - 3)}}; });
    // With 509 wrappers the inner array sits at 2 + 509 = 511, the last depth a container may
    // have. Its element is at 512, but a scalar has no depth check.
    EXPECT_TRUE(record_builds_as_is(deep));
    EXPECT_TRUE(builds_as_is(core::record_to_json_value(deep)));
}

// The context a flow record's call hands over as its members reaches the
// script as its text would: a built object where the strings are UTF-8, the
// text itself where they are not.
TEST(JsRecordBuild, TheContextBuiltFromItsMembersIsTheOneItsTextGives) {
    // Both function declarations land in one script, where the later `transform` replaces the one
    // in `describe`, so the context is described instead of the record.
    const std::string script = std::string(describe) + "function transform(r, ctx) { return {seen: d(ctx)}; }";
    auto loaded = JsSandbox::load_script(script, testing::roomy_limits);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto& s = **loaded;
    // Gives a failure as text too, so a context the engine rejects can still be compared between
    // the roads. The prefix keeps it apart from a described object, which starts with a brace.
    const auto outcome = [&](JsContextView ctx) -> std::string {
        const json record = json::object();
        auto out = s.call_transform(&record, ctx);
        if (auto* error = std::get_if<TransformError>(&out)) return "failure: " + error->message;
        return std::get<json>(out).at("seen").get<std::string>();
    };
    // Named and kept outside the table because `ScriptContext` holds views, not strings. The
    // literal is split since "\01" would read as a single octal escape, and the length 3 keeps the
    // NUL inside.
    const std::string nul_id("M\0" "1", 3);
    const struct {
        const char* what;
        ScriptContext ctx;
        // Whether it is built rather than handed over as text.
        bool built = true;
        const char* want = nullptr;
    } cases[] = {
        {"ASCII", {"M1", "bench", "2026-12-18T04:00:00.000Z"}, true,
         R"({"machineId"="M1"#2,"source"="bench"#5,"timestamp"="2026-12-18T04:00:00.000Z"#24})"},
        {"UTF-8 beyond ASCII", {"Presse-\xc3\xa9\xf0\x9f\x98\x80", "s\xd0\xba", "2026-12-18T04:00:00Z"}},
        {"a NUL in the machine id", {nul_id, "bench", "2026-12-18T04:00:00Z"}},
        {"quotes and controls", {"a\"b\\c\n", "\t", ""}},
        {"empty", {"", "", ""}},
        {"not UTF-8", {"M\xff", "bench", "2026-12-18T04:00:00Z"}, false},
        {"a surrogate written as UTF-8", {"M1", "\xed\xa0\x80", "2026-12-18T04:00:00Z"}, false},
    };
    for (const auto& c : cases) {
        // The outcomes are meant to be equal on both roads, so they cannot tell which one was
        // taken; this checks the choice itself.
        EXPECT_EQ(builds_as_is(c.ctx), c.built) << c.what;
        const std::string text = context_text(c.ctx);
        const auto from_text = outcome(std::string_view(text));
        // For a context that is not UTF-8, `call_transform` writes the same `context_text` itself,
        // so both calls then parse equal text.
        EXPECT_EQ(outcome(c.ctx), from_text) << c.what;
        if (c.want) EXPECT_EQ(from_text, c.want) << c.what;
    }
}

// Values whose text decides what the script gets go as text.
TEST(JsRecordBuild, ValuesLeftToTheirText) {
    struct Case {
        const char* what;
        json value;
        bool as_is;
    };
    // At the top level the inner array's depth equals the number of wrappers: 512 is refused and
    // 510 is within the limit. The bytes c0 80 are an overlong form of NUL and ed a0 80 encode the
    // surrogate U+D800; neither is valid UTF-8.
    const Case cases[] = {
        {"a string that is not UTF-8", json{{"s", "a\xff"}}, false},
        {"a key that is not UTF-8", json{{"k\xc0\x80", 1}}, false},
        {"a surrogate written as UTF-8", json::array({"\xed\xa0\x80"}), false},
        {"binary", json::binary({1, 2}), false},
        {"nesting past the builder's depth", nested(static_cast<int>(js_record_max_depth)), false},
        {"nesting at the builder's depth", nested(static_cast<int>(js_record_max_depth) - 2), true},
    };
    for (const auto& c : cases) EXPECT_EQ(builds_as_is(c.value), c.as_is) << c.what;
}

// A value handed over although it does not build fails the call with a
// reason instead of reaching the script in some other shape.
TEST(JsRecordBuild, AValueWithoutAJsonFormFailsTheCall) {
    // The script would return whatever it was given, but it is not reached: the call fails while
    // its arguments are being made.
    auto loaded = JsSandbox::load_script("function transform(r) { return r; }", testing::roomy_limits);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The binary sits inside an object, so the refusal has to come back up through the member
    // being built. `builds_as_is` is left out on purpose, as `call_transform` does not ask it
    // about JSON values.
    const json value = json{{"b", json::binary({1})}};
    auto out = (*loaded)->call_transform(&value, "{}");
    auto* error = std::get_if<TransformError>(&out);
    ASSERT_NE(error, nullptr);
    // The "Error: " prefix comes from turning the engine's exception into a string.
    // `describe_script_error` passes the rest through, since it holds none of the memory or stack
    // phrases that function looks for.
    EXPECT_EQ(error->message, "Error: the record has no JSON form the script could be given");
}

}  // namespace
}  // namespace kelm::sandbox
