// Running programs over a record: what is kept, dropped or refused, how each
// target is written, and that every value is read from the input record.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "dsl/dsl_parser.hpp"
#include "dsl/dsl_program.hpp"

namespace kelm::dsl {
namespace {

using nlohmann::json;

// The metadata holds a text, an array and a number, so that targets can walk into each kind of
// non-object. There is no alarm message, so a case that sets one shows a member being added.
const char* const kInput = R"({"source": "s", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1", "name": "Press"}, "status": {"state": "idle", "alarmCode": "E1"},
  "metadata": {"a": "text", "list": [1, 2], "n": 5}})";

core::CanonicalMachineData input() {
    auto r = core::CanonicalMachineData::deserialize_value(json::parse(kInput));
    EXPECT_TRUE(r) << r.error().message;
    // A failed read has already been reported above; the default record lets the test go on
    // without dereferencing an error.
    return r ? std::move(*r) : core::CanonicalMachineData{};
}

// "dropped", "error: <message>", or the kept record's machine, status and
// metadata as compact JSON (source and time are never written).
std::string outcome(const Result<std::optional<core::CanonicalMachineData>>& run) {
    if (!run) return "error: " + run.error().message;
    if (!*run) return "dropped";
    const json written = core::record_to_json_value(**run);
    // The JSON library keeps object members sorted by name, which is why the expected texts put
    // `metadata` before `status` and `alarmCode` before `state`, whatever order the members are
    // added in.
    json shown = json::object();
    for (const char* key : {"machine", "status", "metadata"})
        if (written.contains(key)) shown[key] = written[key];
    return core::to_json_text(shown);
}

// Takes a program text through compile, run and `keeps` on a fresh input. A refusal by the
// compiler starts with "compile error: " and one by the run with "error: ", so an expected text
// also fixes the stage at which a program fails.
std::string run_text(const std::string& text) {
    auto program = dsl_compile(text);
    if (!program) return "compile error: " + program.error().message;
    const auto record = input();
    // A full copy, compared after the run to show that assignments touch only the kept record.
    const auto before = record;
    auto result = program->run(record);
    EXPECT_EQ(record, before) << "the input record changed: " << text;
    // `keeps` agrees with `run` on every verdict.
    auto keeps = program->keeps(record);
    // `keeps` answers from the condition and drop flag alone when there are no assignments, and
    // otherwise goes through `run`. Both ways must give the same verdict and, on failure, the same
    // message.
    if (!result) {
        EXPECT_FALSE(keeps) << text;
        if (!keeps) EXPECT_EQ(keeps.error().message, result.error().message) << text;
    } else {
        EXPECT_TRUE(keeps && *keeps == result->has_value()) << text;
    }
    return outcome(result);
}

const std::string kUnchanged = R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
                               R"("status":{"alarmCode":"E1","state":"idle"}})";

// The input's machine and status around other metadata, for programs that write nothing else.
std::string with_metadata(const std::string& metadata) {
    return R"({"machine":{"id":"m1","name":"Press"},"metadata":)" + metadata +
           R"(,"status":{"alarmCode":"E1","state":"idle"}})";
}

// Covers what counts as true. -0 equals 0 and is false, while "0" and "false" are non-empty texts
// and so true. "nan" * 1 reads the text as a NaN, which differs from 0 and so keeps the record. A
// missing member reads as null, which is false.
TEST(DslRun, ConditionAndDropDecideFirst) {
    const struct {
        const char* program;
        std::string outcome;
    } cases[] = {
        {"", kUnchanged},
        {"# only a comment\n\n", kUnchanged},
        {"when metadata.n == 5", kUnchanged},
        {"when metadata.n > 5", "dropped"},
        {"when false", "dropped"},
        {"when 0", "dropped"},
        {"when -0", "dropped"},
        {"when \"\"", "dropped"},
        {"when null", "dropped"},
        {"when 0.5", kUnchanged},
        {"when \"0\"", kUnchanged},
        {"when \"false\"", kUnchanged},
        {"when \"nan\" * 1", kUnchanged},
        {"drop", "dropped"},
        {"when true\nwhen metadata.missing", "dropped"},
        // The condition runs before the drop flag, so its errors show.
        {"drop\nwhen 1 / 0", "error: division by zero"},
        {"when foo == 1", "error: unknown path root `foo`"},
        // A dropped record runs no assignment, not even a failing one.
        {"when false\nset status.state = \"bad\"", "dropped"},
        {"drop\nset metadata.x = 1 / 0", "dropped"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_text(c.program), c.outcome) << c.program;
}

// Null acts differently by target: it clears the alarm code and the machine name, whose members
// then vanish from the JSON, but becomes the text "null" for the id, which is accepted, and for
// the state, which is refused. Other values are stored as their text, so 42 becomes "42". State
// names must match exactly, in case and spacing. `status.alarmCode` writes the same field as
// `status.alarm_code`, though the run itself knows only the second spelling.
TEST(DslRun, AssignmentsWriteEachTarget) {
    const struct {
        const char* program;
        std::string outcome;
    } cases[] = {
        {"set status.state = \"alarm\"",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"alarm"}})"},
        {"set status.state = \"Running\"", "error: invalid machine state `Running`"},
        {"set status.state = null", "error: invalid machine state `null`"},
        {"set status.state = \" idle\"", "error: invalid machine state ` idle`"},
        {"set status.alarm_code = null",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"state":"idle"}})"},
        {"set status.alarmCode = 42",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"42","state":"idle"}})"},
        {"set status.alarm_message = true",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","alarmMessage":"true","state":"idle"}})"},
        {"set machine.id = \"\"", "error: invalid machine id ``"},
        {"set machine.id = \"a\" + \"\"",
         R"({"machine":{"id":"a","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"idle"}})"},
        {"set machine.id = null",
         R"({"machine":{"id":"null","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"idle"}})"},
        {"set machine.id = 1 / 3",
         R"({"machine":{"id":"0.3333333333333333","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"idle"}})"},
        {"set machine.name = null", R"({"machine":{"id":"m1"},"metadata":{"a":"text","list":[1,2],"n":5},)"
                                    R"("status":{"alarmCode":"E1","state":"idle"}})"},
        {"set machine.name = 100000000000000000000 * 10",
         R"({"machine":{"id":"m1","name":"1000000000000000000000"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"idle"}})"},
        // The second assignment reads the state of the input record.
        {"set status.state = \"alarm\"\nset metadata.s = status.state",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5,"s":"idle"},)"
         R"("status":{"alarmCode":"E1","state":"alarm"}})"},
        // Segments after a status or machine field change nothing more.
        {"set status.state.x = \"offline\"",
         R"({"machine":{"id":"m1","name":"Press"},"metadata":{"a":"text","list":[1,2],"n":5},)"
         R"("status":{"alarmCode":"E1","state":"offline"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_text(c.program), c.outcome) << c.program;
}

// Numbers pass through `json_of`: 123.0 and -0 are whole and below 1e16 in size, so they are
// stored as the integers 123 and 0, while 2.5 stays a double. 9999999999999998 is the largest
// double below 1e16 and so the last to become an integer. Infinities and NaN become null.
TEST(DslRun, MetadataTargetsTakeJsonValues) {
    const struct {
        const char* program;
        std::string metadata;
    } cases[] = {
        {"set metadata.x = 3", R"({"a":"text","list":[1,2],"n":5,"x":3})"},
        {"set metadata.x = 2.5", R"({"a":"text","list":[1,2],"n":5,"x":2.5})"},
        {"set metadata.x = 123.0", R"({"a":"text","list":[1,2],"n":5,"x":123})"},
        {"set metadata.x = -0", R"({"a":"text","list":[1,2],"n":5,"x":0})"},
        {"set metadata.x = 9999999999999998", R"({"a":"text","list":[1,2],"n":5,"x":9999999999999998})"},
        {"set metadata.x = \"inf\" * 1", R"({"a":"text","list":[1,2],"n":5,"x":null})"},
        {"set metadata.x = \"nan\" * 1", R"({"a":"text","list":[1,2],"n":5,"x":null})"},
        {"set metadata.x = \"v\"", R"({"a":"text","list":[1,2],"n":5,"x":"v"})"},
        {"set metadata.x = false", R"({"a":"text","list":[1,2],"n":5,"x":false})"},
        // Null stays as a member holding null.
        {"set metadata.x = null", R"({"a":"text","list":[1,2],"n":5,"x":null})"},
        {"set metadata.n = metadata.n + 1", R"({"a":"text","list":[1,2],"n":6})"},
        {"set metadata.deep.er.est = 1", R"({"a":"text","deep":{"er":{"est":1}},"list":[1,2],"n":5})"},
        // What stands in the way of the walk becomes an empty object; digits
        // name object members, also where an array was.
        {"set metadata.a.b = 1", R"({"a":{"b":1},"list":[1,2],"n":5})"},
        {"set metadata.list.0 = 1", R"({"a":"text","list":{"0":1},"n":5})"},
        {"set metadata.n.x.y = 1", R"({"a":"text","list":[1,2],"n":{"x":{"y":1}}})"},
        {"set metadata.my-key = 1", R"({"a":"text","list":[1,2],"my-key":1,"n":5})"},
        // Values are read from the input record, never from the copy.
        {"set metadata.x = 1\nset metadata.y = metadata.x", R"({"a":"text","list":[1,2],"n":5,"x":1,"y":null})"},
        {"set metadata.n = 7\nset metadata.m = metadata.n", R"({"a":"text","list":[1,2],"m":5,"n":7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_text(c.program), with_metadata(c.metadata)) << c.program;

    // 1e16 and beyond stay floating-point numbers.
    auto program = dsl_compile("set metadata.x = 10000000000000000");
    ASSERT_TRUE(program);
    auto kept = program->run(input());
    ASSERT_TRUE(kept && *kept);
    // The type is checked apart from the value because the library converts between number kinds:
    // an integer 10000000000000000 would pass the next comparison as well.
    EXPECT_TRUE((*kept)->metadata.at("x").is_number_float());
    EXPECT_EQ((*kept)->metadata.at("x").get<double>(), 1e16);
}

// The deepest target the compiler takes still gives a record that the JSON
// reader takes back.
TEST(DslRun, TheDeepestTargetWritesARecordThatReadsBack) {
    std::string target = "metadata";
    // With `metadata` this makes 127 segments. The written record then nests 127 objects: the
    // record, its metadata and one for each `a` but the last, which holds the 1.
    for (int i = 0; i < 126; ++i) target += ".a";
    auto program = dsl_compile("set " + target + " = 1");
    ASSERT_TRUE(program) << program.error().message;
    auto kept = program->run(input());
    ASSERT_TRUE(kept && *kept);
    // Goes through text on purpose, since nesting matters when text is parsed. Only acceptance is
    // checked, not that the records are equal.
    EXPECT_TRUE(core::parse_json_text(core::to_json_text(core::record_to_json_value(**kept))));
}

// The first failing assignment ends the run; nothing of the copy survives.
TEST(DslRun, AFailingAssignmentDiscardsTheCopy) {
    // 0 / 0 is an error and not a NaN, because the divisor is tested before dividing. The
    // assignments on either side of it are valid, yet the result holds only the message.
    EXPECT_EQ(run_text("set metadata.x = 1\nset metadata.y = 0 / 0\nset metadata.z = 2"), "error: division by zero");
    // Here the value evaluates and it is the write that fails, the other way an assignment can end
    // the run.
    EXPECT_EQ(run_text("set metadata.x = 1\nset status.state = \"busy\""), "error: invalid machine state `busy`");
    // `+` joins only two texts; with a number on one side both must read as numbers, and "a" does
    // not.
    EXPECT_EQ(run_text("set metadata.x = \"a\" + 1"), "error: arithmetic on non-number");
}

// Targets the compiler refuses reach the run only in a program built by
// hand; the run refuses them again.
TEST(DslRun, RefusesTargetsTheCompilerWouldHaveRefused) {
    // Targets are given as segments because no program text compiles to them. For `status` and
    // `machine` the message names the second segment, so the `x` after `serial` does not show; for
    // an unknown root it names the root alone.
    const struct {
        std::vector<std::string> target;
        std::string outcome;
    } cases[] = {
        {{}, "error: empty set path"},
        {{"status"}, "error: set path ends at `status`"},
        {{"status", "level"}, "error: cannot set status.level"},
        {{"machine"}, "error: set path ends at `machine`"},
        {{"machine", "serial", "x"}, "error: cannot set machine.serial"},
        {{"temp"}, "error: cannot set `temp` (set metadata.*/status.state/machine.*)"},
        {{"spindle", "speed"}, "error: cannot set `spindle` (set metadata.*/status.state/machine.*)"},
        // `metadata` alone names nothing to write.
        {{"metadata"}, kUnchanged},
    };
    for (const auto& c : cases) {
        DslProgram program;
        // Parsed anew for each case, since the expression is moved into the program below.
        auto value = dsl_parse_expr("1");
        ASSERT_TRUE(value);
        // The program has no condition and its drop flag is left at its default, so the run goes
        // straight to this assignment.
        program.assignments.push_back(DslSet{c.target, std::move(*value)});
        // The label guards against an empty target, whose first segment must not be read.
        EXPECT_EQ(outcome(program.run(input())), c.outcome) << (c.target.empty() ? "" : c.target[0]);
    }
}

}  // namespace
}  // namespace kelm::dsl
