#include "dsl/dsl_program.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dsl/dsl_test_support.hpp"

namespace kelm::dsl {
namespace {

using testing::prefix_form;

// The program as one line: its condition (or "-"), "drop" when flagged, and
// each assignment as target=value.
std::string compile(const std::string& text) {
    auto p = dsl_compile(text);
    if (!p) return "error: " + p.error().message;
    std::string out = p->condition ? prefix_form(*p->condition) : "-";
    if (p->drop) out += " drop";
    for (const auto& set : p->assignments) {
        out += " ";
        for (std::size_t i = 0; i < set.target.size(); ++i) out += (i == 0 ? "" : "/") + set.target[i];
        out += "=" + prefix_form(set.value);
    }
    return out;
}

TEST(DslCompile, ReadsEachStatement) {
    const struct {
        const char* text;
        const char* program;
    } cases[] = {
        {"when metadata.temp > 80", "(> [metadata temp] 80)"},
        {"drop", "- drop"},
        {"drop now", "- drop"},
        {"when1", "1"},
        {"when(a)", "[a]"},
        {"set metadata.x = 1", "- metadata/x=1"},
        {"set metadata.a.b.c = \"v\"", "- metadata/a/b/c=\"v\""},
        {"set metadata.my-key = 1", "- metadata/my-key=1"},
        {"set metadata.list.0 = 1", "- metadata/list/0=1"},
        {"set status.state = \"idle\"", "- status/state=\"idle\""},
        {"set status.alarm_code = null", "- status/alarm_code=null"},
        {"set status.alarmCode = 1", "- status/alarm_code=1"},
        {"set status.alarmMessage = \"m\"", "- status/alarm_message=\"m\""},
        {"set machine.id = source", "- machine/id=[source]"},
        {"set machine.name = null", "- machine/name=null"},
        // Segments after a status or machine field are taken and ignored.
        {"set status.state.x = \"idle\"", "- status/state/x=\"idle\""},
        {"set machine.id.y.z = 1", "- machine/id/y/z=1"},
        // Segments are trimmed; the value starts after the first "=".
        {"set  metadata . x  =  2 ", "- metadata/x=2"},
        {"set metadata.x = a == b", "- metadata/x=(== [a] [b])"},
        {"set metadata.x=1", "- metadata/x=1"},
        {"set metadata.x = axes.0.position", "- metadata/x=[axes 0 position]"},
        // A "#" after a statement belongs to it; inside a string it is text.
        {"set metadata.x = \"# not a comment\"", "- metadata/x=\"# not a comment\""},
    };
    for (const auto& c : cases) EXPECT_EQ(compile(c.text), c.program) << c.text;
}

TEST(DslCompile, JoinsStatementsOfManyLines) {
    const struct {
        const char* text;
        const char* program;
    } cases[] = {
        {"when a\nwhen b\nwhen c", "(&& (&& [a] [b]) [c])"},
        // Where `when` and `drop` stand among the `set` lines does not matter.
        {"set metadata.a = 1\nwhen x\nset metadata.b = metadata.a\ndrop\nset machine.name = \"n\"",
         "[x] drop metadata/a=1 metadata/b=[metadata a] machine/name=\"n\""},
        {"drop\ndrop\nwhen a", "[a] drop"},
        // Blank lines, comments, carriage returns and Unicode blanks.
        {"\n# a comment\n   # indented comment\n\r\n\twhen a\r\n\xC2\xA0set metadata.x = 1\xE3\x80\x80\n",
         "[a] metadata/x=1"},
        {"# only\n\n  \n#comments", "-"},
        {"", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile(c.text), c.program) << c.text;
}

// A condition is compiled as "when " and its text, so a line feed in it
// starts statements of the same program.
TEST(DslCompile, ConditionTextWithALineFeedAddsStatements) {
    const std::string condition = "a > 1\nset metadata.x = 2\ndrop";
    EXPECT_EQ(compile("when " + condition), "(> [a] 1) drop metadata/x=2");
}

// "set metadata.a.a… = 1" with `keys` keys after `metadata`.
std::string deep_set(std::size_t keys) {
    std::string text = "set metadata";
    for (std::size_t i = 0; i < keys; ++i) text += ".a";
    return text + " = 1";
}

TEST(DslCompile, RefusesBadStatements) {
    const char* const cannot_set = " (set metadata.*/status.{state,alarm_code,alarm_message}/machine.{id,name})";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"dropped", "line 1: unknown statement `dropped`"},
        {"WHEN x", "line 1: unknown statement `WHEN`"},
        {"Drop", "line 1: unknown statement `Drop`"},
        {"when_x > 1", "line 1: unknown statement `when_x`"},
        {"setmetadata.x = 1", "line 1: unknown statement `setmetadata`"},
        {"1 + 1", "line 1: unknown statement ``"},
        {"-x", "line 1: unknown statement ``"},
        {"when", "line 1: `when` needs an expression"},
        {"when \t ", "line 1: `when` needs an expression"},
        {"when metadata.temp > 80 # hot", "line 1: unexpected char `#`"},
        {"when 1 < 2 < 3", "line 1: trailing tokens at position 3"},
        {"when (1", "line 1: missing `)`"},
        {"set metadata.x == 1", "line 1: unexpected char `=`"},
        {"set metadata.x <= 1", "line 1: bad `set` target"},
        {"set metadata.x >= 1", "line 1: bad `set` target"},
        {"set metadata.x != 1", "line 1: bad `set` target"},
        {"set = 1", "line 1: bad `set` target"},
        {"set metadata.x 1", "line 1: `set` needs `=`"},
        {"set", "line 1: `set` needs `=`"},
        {"set metadata..x = 1", "line 1: bad target path `metadata..x`"},
        {"set .x = 1", "line 1: bad target path `.x`"},
        {"set metadata. = 1", "line 1: bad target path `metadata.`"},
        {"set metadata.a b = 1", "line 1: bad target path `metadata.a b`"},
        {"set metadata.\xC3\xA4 = 1", "line 1: bad target path `metadata.\xC3\xA4`"},
        {"set metadata.a/b = 1", "line 1: bad target path `metadata.a/b`"},
        {"set temp = 1", std::string("line 1: cannot set `temp`") + cannot_set},
        {"set metadata = 1", std::string("line 1: cannot set `metadata`") + cannot_set},
        {"set status = 1", std::string("line 1: cannot set `status`") + cannot_set},
        {"set status.speed = 1", std::string("line 1: cannot set `status.speed`") + cannot_set},
        {"set machine.serial = 1", std::string("line 1: cannot set `machine.serial`") + cannot_set},
        {"set spindle.speed = 1", std::string("line 1: cannot set `spindle.speed`") + cannot_set},
        {"set source.x = 1", std::string("line 1: cannot set `source.x`") + cannot_set},
        {"set Status.state = 1", std::string("line 1: cannot set `Status.state`") + cannot_set},
        {"set metadata.x =", "line 1: empty expression"},
        {"set metadata.x =  \t", "line 1: empty expression"},
        {"set metadata.x = (1", "line 1: missing `)`"},
        // Deeper than a stored record may nest; a 64 KiB program holds 32000 keys.
        {deep_set(127), "line 1: `set` target has more than 127 segments"},
        {deep_set(32000), "line 1: `set` target has more than 127 segments"},
        // The checks run in order: "=", the target's end, its segments, the
        // field, then the value.
        {"set a..b 1", "line 1: `set` needs `=`"},
        {"set a..b <= 1", "line 1: bad `set` target"},
        {"set te mp =", "line 1: bad target path `te mp`"},
        {"set temp = )", std::string("line 1: cannot set `temp`") + cannot_set},
        // Lines count from 1, skipped lines included; the first error ends it.
        {"\n# c\nwhen a\nsett x", "line 4: unknown statement `sett`"},
        {"when )\nbogus", R"~(line 1: unexpected token Op(")"))~"},
        {"drop\r\nset metadata.x = 1\r\nwhen\r\n", "line 3: `when` needs an expression"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile(c.text), "error: " + c.error) << c.text;
}

TEST(DslCompile, AcceptsAtMost65536Bytes) {
    std::string text = "when metadata.ok\n";
    text.resize(kDslMaxProgramBytes, ' ');
    EXPECT_EQ(compile(text), "[metadata ok]");
    text += " ";
    EXPECT_EQ(compile(text), "error: program is 65537 bytes; the limit is 65536");
}

// Every `when` line of a full-size program joins the one condition.
TEST(DslCompile, JoinsTheConditionsOfAFullSizeProgram) {
    std::string text;
    int lines = 0;
    while (text.size() + 7 <= kDslMaxProgramBytes) {
        text += "when 1\n";
        ++lines;
    }
    auto p = dsl_compile(text);
    ASSERT_TRUE(p) << p.error().message;
    int depth = 1;
    for (const DslExpr* e = &*p->condition; const auto* b = std::get_if<DslBinary>(&e->node); e = b->left.get()) {
        ++depth;
    }
    EXPECT_EQ(depth, lines);
}

}  // namespace
}  // namespace kelm::dsl
