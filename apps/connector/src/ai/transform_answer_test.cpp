/*
 * Runs tables of whole model answers through parse_model_answer, once for answers that hold a
 * program and once for those refused, then checks read_answer_header alone. The expected texts are
 * exact, so a change to the wording of an error or to how white space is kept shows up here.
 */
#include "ai/transform_answer.hpp"

#include <gtest/gtest.h>

namespace kelm::ai {
namespace {

// One answer and the three fields expected from it; `name` labels a failure through SCOPED_TRACE.
struct AnswerCase {
    const char* name;
    std::string answer;
    std::string backend, source, explanation;
};

TEST(ModelAnswer, ReadsProgramBackendAndExplanation) {
    // The cases fix the precedence: a known header value beats the fence tag, the tag beats the js
    // default, and the first of two equal headers wins. They also fix the block's extent: the last
    // bare fence closes it, so text after that fence is dropped while an earlier one stays in the
    // program.
    const AnswerCase cases[] = {
        {"plain headers and tagged fence",
         "BACKEND: dsl\nWHY: drops idle machines\n```dsl\nwhen status.state != \"idle\"\n```", "dsl",
         "when status.state != \"idle\"", "drops idle machines"},
        {"bold capitals header wins over fence tag",
         "**BACKEND:** DSL\n**Why:** keep it\n```js\nset metadata.a = 1\n```", "dsl", "set metadata.a = 1", "keep it"},
        {"heading header", "## backend: js\n```\nfunction transform(r){return r}\n```", "js",
         "function transform(r){return r}", ""},
        {"no header, dsl tag", "```dsl\ndrop\n```", "dsl", "drop", ""},
        {"no header, longer dsl tag", "```DSL-v1\ndrop\n```", "dsl", "drop", ""},
        {"no header, bare fence", "```\ndrop\n```", "js", "drop", ""},
        {"no header, javascript tag", "```javascript\nx\n```", "js", "x", ""},
        {"unknown header value falls back to the tag", "BACKEND: python\n```dsl\ndrop\n```", "dsl", "drop", ""},
        {"header after the opening fence is not read", "```\nBACKEND: dsl\n```", "js", "BACKEND: dsl", ""},
        {"inner fence line runs to the last one", "```js\na\n```\nb\n```\ntrailing", "js", "a\n```\nb", ""},
        {"thinking dropped up to its last end", "<think>```dsl\nx\n```</think>\nold</think>\nBACKEND: js\n```\ny\n```",
         "js", "y", ""},
        {"carriage returns removed, lines kept as they stand",
         "WHY: w\r\n  ```dsl \r\n  set metadata.a = 1  \r\n```\r\n", "dsl", "  set metadata.a = 1  ", "w"},
        {"first matching header wins", "why: one\nWHY: two\n```\nx\n```", "js", "x", "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_model_answer(c.answer);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->backend, c.backend);
        EXPECT_EQ(parsed->source, c.source);
        EXPECT_EQ(parsed->explanation, c.explanation);
    }
}

TEST(ModelAnswer, RefusesAnswersWithoutAProgram) {
    struct Case {
        const char* name;
        std::string answer;
        std::string stage, message;
    };
    const std::string long_text(600, 'x');
    // The stage tells the two kinds of failure apart: "parse" for no block or a blank one,
    // "truncated" for a block that opened but has no closing line. The 600-byte answer shows the
    // cut: 500 bytes are kept and the marker is added after them.
    const Case cases[] = {
        {"no fence", "  Sorry, I cannot.  \n", "parse",
         "the model's answer has no ``` code block; raw: Sorry, I cannot."},
        {"fence only inside thinking", "<think>```dsl\ndrop\n```</think> no code", "parse",
         "the model's answer has no ``` code block; raw: no code"},
        {"raw answer cut at 500 bytes", long_text, "parse",
         "the model's answer has no ``` code block; raw: " + std::string(500, 'x') + "\n\u2026(truncated)"},
        {"never closed", "BACKEND: js\n```js\nfunction transform(r) {", "truncated",
         "the model's code block never closed: its answer was cut off. Raise `ai.max_tokens`, or ask for a smaller "
         "change."},
        {"only the opening fence", "```", "truncated",
         "the model's code block never closed: its answer was cut off. Raise `ai.max_tokens`, or ask for a smaller "
         "change."},
        {"white space only", "```dsl\n   \n\t\n```", "parse", "the model returned an empty code block"},
        {"empty block", "```\n```", "parse", "the model returned an empty code block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_model_answer(c.answer);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().stage, c.stage);
        EXPECT_EQ(parsed.error().message, c.message);
        // No program was read, so the error carries none.
        EXPECT_FALSE(parsed.error().rejected);
    }
}

TEST(ModelAnswer, HeaderLookup) {
    // The heading line loses "# **" in front, leaving "Backend:** dsl**", whose value loses its
    // stars on both sides. The BACKEND line inside the block must not be reached.
    const std::string answer = "intro\n# **Backend:** dsl** \nno colon line\nWHY:\n```\nBACKEND: js\n```";
    EXPECT_EQ(read_answer_header(answer, "backend"), "dsl");
    // A header that is present but empty gives an empty string; the absent one below gives
    // nullopt.
    EXPECT_EQ(read_answer_header(answer, "why"), "");
    EXPECT_EQ(read_answer_header(answer, "model"), std::nullopt);
}

}  // namespace
}  // namespace kelm::ai
