// Evaluating expressions over one machine record: the value rules, the
// paths of every root and the errors each gives.
#include "dsl/dsl_eval.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "dsl/dsl_parser.hpp"
#include "dsl/dsl_program.hpp"

namespace kelm::dsl {
namespace {

using nlohmann::json;

core::CanonicalMachineData record_of(const char* text) {
    auto r = core::CanonicalMachineData::deserialize_value(json::parse(text));
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // record.
    EXPECT_TRUE(r) << r.error().message;
    // A rejected text has already failed the test; the empty record lets the remaining checks run.
    return r ? std::move(*r) : core::CanonicalMachineData{};
}

// The gaps matter as much as the values: the spindle has no load and the status has a message but
// no code. The metadata holds each JSON kind, and `big` is the largest unsigned 64-bit integer.
// Changing a value here changes what several tests expect.
const char* const kReading = R"({
  "source": "press",
  "timestamp": "2024-05-01T10:00:00.5Z",
  "machine": {"id": "m1", "name": "Press 1"},
  "status": {"state": "running", "alarmMessage": "hot"},
  "spindle": {"speed": 1200},
  "axes": [{"name": "X", "position": 10.5, "unit": "mm"}, {"name": "Y", "position": -2, "unit": "in"}],
  "metadata": {"temp": 81, "s": "10", "list": [1, "two", {"k": true}], "obj": {"b": 2, "a": "x"},
               "nothing": null, "flag": false, "num": 2.5, "big": 18446744073709551615}
})";

// Leaves out the machine name, alarm fields, spindle, axes and metadata, for tests of absent
// fields and for expressions that do not depend on the record.
const char* const kBare = R"({"source": "s", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m2"}, "status": {"state": "idle"}})";

// The value as Kind(text), or "error: " and the message.
std::string show(const Result<DslValue>& v) {
    // The error comes first, as there is no value to ask then. Naming the kind keeps Str(12) from
    // passing for Num(12), which to_text alone would not tell apart.
    if (!v) return "error: " + v.error().message;
    if (v->as_num()) return "Num(" + v->to_text() + ")";
    if (v->as_str()) return "Str(" + v->to_text() + ")";
    if (v->as_bool()) return "Bool(" + v->to_text() + ")";
    return "Null";
}

std::string eval(const char* text, const core::CanonicalMachineData& record) {
    auto e = dsl_parse_expr(text);
    // A prefix of its own keeps a text the parser refuses from matching an expected evaluation
    // error.
    if (!e) return "parse error: " + e.error().message;
    return show(dsl_eval(*e, record));
}

struct Case {
    const char* expr;
    const char* value;
};

void expect_all(const core::CanonicalMachineData& record, std::initializer_list<Case> cases) {
    // All cases share this one line, so the expression is printed to tell which of them failed.
    // EXPECT lets the later cases run.
    for (const auto& c : cases) EXPECT_EQ(eval(c.expr, record), c.value) << c.expr;
}

// Some rows turn on one detail. `10 - 4 - 3` is 3 only when grouped to the left; to the right it
// would be 9. `"01" == 1` holds because the text reads as a number, while `" 1"` with its space
// does not. `"a" <= "B"` is false because letters compare by code, 97 against 66. The text "nan"
// reads as NaN, which is unequal even to itself.
TEST(DslEval, OperatorsFollowTheLooseValueRules) {
    // These expressions name no path, so any record would do.
    const auto r = record_of(kBare);
    // Negative zero counts as zero for a divisor, so `1 / -0` is an error, yet it keeps its sign
    // as a result: `-1 * 0` shows Num(-0). NaN is not zero, so dividing by it gives NaN and no
    // error. In `1 / 0 || true` the left side is evaluated first, so its error comes out before
    // the true side is reached.
    expect_all(r, {
                      {"1 + 2 * 3", "Num(7)"},
                      {"(1 + 2) * 3", "Num(9)"},
                      {"10 - 4 - 3", "Num(3)"},
                      {"7 / 2", "Num(3.5)"},
                      // Text is compared as numbers when both sides read as numbers.
                      {"\"10\" > \"9\"", "Bool(true)"},
                      {"\"abc\" < \"abd\"", "Bool(true)"},
                      {"\"ab\" < \"abc\"", "Bool(true)"},
                      {"\"b\" >= \"abc\"", "Bool(true)"},
                      {"\"a\" <= \"B\"", "Bool(false)"},
                      {"\"01\" == 1", "Bool(true)"},
                      {"\"true\" == true", "Bool(true)"},
                      {"true == 1", "Bool(true)"},
                      {"true == \"1\"", "Bool(true)"},
                      {"true != false", "Bool(true)"},
                      {"\"1e2\" == 100", "Bool(true)"},
                      {"\" 1\" == 1", "Bool(false)"},
                      {"\"x\" == \"x\"", "Bool(true)"},
                      {"true > 0", "Bool(true)"},
                      {"\"nan\" == \"nan\"", "Bool(false)"},
                      {"\"nan\" != \"nan\"", "Bool(true)"},
                      {"\"inf\" > 1000000", "Bool(true)"},
                      {"null == null", "Bool(true)"},
                      {"null == 0", "Bool(false)"},
                      {"null == \"null\"", "Bool(false)"},
                      {"null != \"\"", "Bool(true)"},
                      {"null < 1", "Bool(false)"},
                      {"null >= null", "Bool(false)"},
                      // Add joins two texts only; otherwise it is arithmetic.
                      {"\"1\" + \"2\"", "Str(12)"},
                      {"\"1\" + 2", "Num(3)"},
                      {"true + true", "Num(2)"},
                      {"\"a\" + 1", "error: arithmetic on non-number"},
                      {"null + 1", "error: arithmetic on non-number"},
                      {"\"x\" * 2", "error: arithmetic on non-number"},
                      {"0 / 0", "error: division by zero"},
                      {"1 / -0", "error: division by zero"},
                      {"1 / \"-0.0\"", "error: division by zero"},
                      {"1 / \"nan\"", "Num(NaN)"},
                      {"1 / \"inf\"", "Num(0)"},
                      {"-1 * 0", "Num(-0)"},
                      {"100000000000000000000 * 10", "Num(1000000000000000000000)"},
                      {"1 / 10000000", "Num(0.0000001)"},
                      // Prefix operators.
                      {"-true", "Num(-1)"},
                      {"-\"2.5\"", "Num(-2.5)"},
                      {"-\"x\"", "error: unary minus on non-number"},
                      {"-null", "error: unary minus on non-number"},
                      {"!0", "Bool(true)"},
                      {"!\"\"", "Bool(true)"},
                      {"!\"0\"", "Bool(false)"},
                      {"!null", "Bool(true)"},
                      {"!!\"false\"", "Bool(true)"},
                      // Or and And give a Bool of the deciding side's truth and skip the
                      // side they do not need, errors included.
                      {"0 || \"a\"", "Bool(true)"},
                      {"1 && \"\"", "Bool(false)"},
                      {"true || 1 / 0", "Bool(true)"},
                      {"false && 1 / 0", "Bool(false)"},
                      {"false || 1 / 0", "error: division by zero"},
                      {"0 || 0 || 0 || 5", "Bool(true)"},
                      {"1 && 1 && 0 && 1 / 0", "Bool(false)"},
                      {"1 / 0 || true", "error: division by zero"},
                      {"(0 || 1) && (1 && 0)", "Bool(false)"},
                  });
}

// Both spellings of the alarm fields work in an expression, though dsl_eval_path knows only
// `alarm_code` and `alarm_message`: the camel-case forms are mapped while the text is parsed.
TEST(DslEval, PathsOfTheRecordRoots) {
    const auto r = record_of(kReading);
    // In `status.state.x` the extra segment is ignored, but an unknown second segment is an error.
    // `axes.1.position + 1` is -2 + 1, which also shows a path used as an operand. `foo == 1`
    // returns the path's error in place of a comparison result. The timestamp's half second is
    // written with three digits and the Z as +00:00.
    expect_all(r, {
                      {"source", "Str(press)"},
                      {"timestamp", "Str(2024-05-01T10:00:00.500+00:00)"},
                      {"status.state", "Str(running)"},
                      {"status.state.x", "Str(running)"},
                      {"status.alarm_code", "Null"},
                      {"status.alarmCode", "Null"},
                      {"status.alarm_message", "Str(hot)"},
                      {"status.alarmMessage", "Str(hot)"},
                      {"status", "error: path ends at `status`"},
                      {"status.level", "error: unknown status field `level`"},
                      {"machine.id", "Str(m1)"},
                      {"machine.name", "Str(Press 1)"},
                      {"machine", "error: path ends at `machine`"},
                      {"machine.serial", "error: unknown machine field `serial`"},
                      {"spindle.speed", "Num(1200)"},
                      {"spindle.load", "Null"},
                      {"spindle", "error: path ends at `spindle`"},
                      {"spindle.rpm", "error: unknown spindle field `rpm`"},
                      {"axes.0.name", "Str(X)"},
                      {"axes.0.position", "Num(10.5)"},
                      {"axes . 1 . unit", "Str(in)"},
                      {"axes.1.position + 1", "Num(-1)"},
                      {"axes", "error: axes needs an index"},
                      {"axes.first.name", "error: axes index must be a number"},
                      {"axes.2.name", "error: axes[2] out of range"},
                      {"axes.0", "error: path ends at axis"},
                      {"axes.0.speed", "error: unknown axis field `speed`"},
                      {"foo == 1", "error: unknown path root `foo`"},
                      {"Source", "error: unknown path root `Source`"},
                  });
}

// The one error is `metadata` alone, which is refused before the walk starts.
TEST(DslEval, MetadataPathsNeverFail) {
    const auto r = record_of(kReading);
    // `big` is 2^64 - 1, which has no exact double: it rounds to 2^64 and prints as
    // 18446744073709552000, the shortest digits padded with zeros. `metadata.obj` lists `a` before
    // `b` although the record has them the other way round, because nlohmann::json keeps members
    // sorted by name. The list has three elements, so `list.3` is the first position past its end.
    expect_all(r, {
                      {"metadata.temp", "Num(81)"},
                      {"metadata.temp > 80", "Bool(true)"},
                      {"metadata.s", "Str(10)"},
                      {"metadata.num", "Num(2.5)"},
                      {"metadata.flag", "Bool(false)"},
                      {"metadata.nothing", "Null"},
                      {"metadata.big", "Num(18446744073709552000)"},
                      {"metadata.missing", "Null"},
                      {"metadata.list . 1", "Str(two)"},
                      {"metadata.list.1", "Str(two)"},
                      {"metadata.list.2.k", "Bool(true)"},
                      {"metadata.list.3", "Null"},
                      {"metadata.list.x", "Null"},
                      {"metadata.list", "Str([1,\"two\",{\"k\":true}])"},
                      {"metadata.obj", "Str({\"a\":\"x\",\"b\":2})"},
                      {"metadata.obj.b", "Num(2)"},
                      {"metadata.temp.x", "Null"},
                      {"metadata.s.x", "Null"},
                      {"metadata", "error: path ends at `metadata`"},
                  });
}

// A digit segment names the member as written, as `set` writes it: leading
// zeros and digits past a double's precision are part of the name.
TEST(DslEval, DigitSegmentsNameTheMemberAsWritten) {
    // The serials are chosen to collide as doubles: 123456789012345678 rounds to
    // 123456789012345680, so a name passed through a number would read "B" for both. Likewise
    // 9007199254740993 is 2^53 + 1 and would turn into a name ending in 992, which is not there.
    const auto r = record_of(R"({"source": "s", "timestamp": "2024-05-01T10:00:00Z", "machine": {"id": "m"},
      "status": {"state": "idle"}, "metadata": {"codes": {"007": "a", "7": "b"}, "list": [1, "two"],
      "serials": {"123456789012345678": "A", "123456789012345680": "B"}, "ids": {"9007199254740993": "x"}}})");
    // An object compares the segment as text, so `007` and `7` are two members. An array reads it
    // as a number, so `01` and `1` are the same position.
    expect_all(r, {
                      {"metadata.codes.007", "Str(a)"},
                      {"metadata.codes.7", "Str(b)"},
                      {"metadata.serials.123456789012345678", "Str(A)"},
                      {"metadata.serials.123456789012345680", "Str(B)"},
                      {"metadata.ids.9007199254740993", "Str(x)"},
                      // Array positions read the number either way.
                      {"metadata.list.01", "Str(two)"},
                      {"metadata.list.1", "Str(two)"},
                  });
}

// A text made by `+` is at most 16 MiB: a field repeated in a chain would
// grow with the record times the terms.
TEST(DslEval, JoinedTextsAreBounded) {
    auto r = record_of(kBare);
    // One such text fits under the limit of 16777216 bytes, while two make 18 MiB and do not.
    r.metadata["x"] = std::string(9 * 1024 * 1024, 'a');
    r.metadata["s"] = "ab";
    // The third case joins 2 bytes and 9 MiB without trouble and fails at the next `+`, so the
    // limit applies to the running result and not just to the first join. The short chains check
    // that the parts stay in written order, with and without parentheses.
    expect_all(r, {
                      {"metadata.x + metadata.x", "error: text longer than 16777216 bytes"},
                      {"metadata.s + metadata.s + \"c\"", "Str(ababc)"},
                      {"metadata.s + metadata.x + metadata.x", "error: text longer than 16777216 bytes"},
                      {"\"<\" + (metadata.s + \"c\") + \">\"", "Str(<abc>)"},
                  });
    // The 6 bytes are the joined "!" and the five of "Str(" and ")" that show adds. Only the size
    // is compared, so a failure does not print megabytes.
    EXPECT_EQ(eval("metadata.x + \"!\"", r).size(), 9 * 1024 * 1024 + 6);
}

// A missing alarm code is neither above nor below 0, so an ordering condition on it does not hold
// in either direction; comparing with null is how an expression asks whether it is there.
TEST(DslEval, AbsentOptionalFieldsReadNullAndCompareFalse) {
    const auto r = record_of(kBare);
    // Missing axes are an empty list, not Null, so index 0 is already out of range and gives an
    // error. Missing metadata is an empty map, whose lookups read Null. The timestamp has no
    // fraction here and none is added.
    expect_all(r, {
                      {"status.alarmCode == null", "Bool(true)"},
                      {"status.alarm_code != null", "Bool(false)"},
                      {"status.alarm_code > 0", "Bool(false)"},
                      {"status.alarm_code < 0", "Bool(false)"},
                      {"machine.name", "Null"},
                      // Without a spindle every spindle path is Null, unknown fields too.
                      {"spindle", "Null"},
                      {"spindle.speed", "Null"},
                      {"spindle.rpm", "Null"},
                      {"axes.0.name", "error: axes[0] out of range"},
                      {"timestamp", "Str(2024-05-01T10:00:00+00:00)"},
                      {"metadata.x", "Null"},
                  });
}

// Index segments that no expression text can write reach the evaluator from
// a hand-built path.
TEST(DslEval, IndexSegmentsAreUnsignedDecimalsWithAnOptionalPlus) {
    // This record has two axes and a three-element metadata list, so an index of 1 is valid in
    // both and a wrong result can only come from reading the segment.
    const auto r = record_of(kReading);
    // The segments are given directly to dsl_eval_path, with no parser in between.
    // 18446744073709551615 still fits 64 bits and so fails on range, while the longer row of nines
    // overflows and is no number at all. A minus is refused even in "-0". Both roots read an index
    // the same way but differ on a bad one: an error for axes, Null for metadata.
    const struct {
        std::vector<std::string> path;
        const char* value;
    } cases[] = {
        {{"axes", "+1", "name"}, "Str(Y)"},
        {{"axes", "01", "name"}, "Str(Y)"},
        {{"axes", "-0", "name"}, "error: axes index must be a number"},
        {{"axes", "", "name"}, "error: axes index must be a number"},
        {{"axes", "+", "name"}, "error: axes index must be a number"},
        {{"axes", "1.0", "name"}, "error: axes index must be a number"},
        {{"axes", "99999999999999999999999", "name"}, "error: axes index must be a number"},
        {{"axes", "18446744073709551615", "name"}, "error: axes[18446744073709551615] out of range"},
        {{"metadata", "list", "+1"}, "Str(two)"},
        {{"metadata", "list", "-1"}, "Null"},
        {{"metadata", "list", "99999999999999999999999"}, "Null"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(dsl_eval_path(DslPath{c.path}, r)), c.value) << c.path[1];
}

// A program's `when` lines nest one And per line; as many as the size limit
// allows are evaluated without exhausting the stack.
TEST(DslEval, ConditionsOfThousandsOfLinesEvaluate) {
    // Each `when 1` line takes 7 bytes with its newline, and 16 are held back for a last line:
    // `when metadata.x` needs 15 and `when 1 / 0` needs 10. As 1 is true, no And stops early and
    // the last line decides the result.
    std::string text;
    while (text.size() + 7 + 16 <= kDslMaxProgramBytes) text += "when 1\n";
    auto kept = dsl_compile(text + "when metadata.x");
    // ASSERT and not EXPECT, because the result is dereferenced next.
    ASSERT_TRUE(kept) << kept.error().message;
    // The bare record has no metadata, so the last line reads Null and turns the whole condition
    // false. An evaluation that stopped before the last line would show Bool(true).
    auto r = dsl_eval(*kept->condition, record_of(kBare));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(show(r), "Bool(false)");
    // Compiling does not evaluate the condition, so the division by zero is accepted here and
    // appears only in the evaluation, as the error of the very last side.
    auto erring = dsl_compile(text + "when 1 / 0");
    ASSERT_TRUE(erring);
    EXPECT_EQ(show(dsl_eval(*erring->condition, record_of(kBare))), "error: division by zero");
}

}  // namespace
}  // namespace kelm::dsl
