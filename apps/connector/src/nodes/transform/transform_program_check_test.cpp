/*
 * Runs check_transform_program on small DSL and JavaScript programs and expects either success or
 * one exact error text. Programs are only compiled or loaded, so some accepted ones could still go
 * wrong once they meet a record. Most inputs sit in tables that a loop walks, with the program
 * added to the failure message so that the row can be found.
 */
#include "nodes/transform/transform_program_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::pipeline::nodes::transform {
namespace {

TEST(CheckTransformProgram, PassesACompilingDslProgram) {
    const char* const programs[] = {
        "when status.state == \"alarm\"\nset metadata.flag = true",
        // Roots are resolved only when a record is read.
        "when foo == 1",
        "# nothing but a comment",
    };
    for (const char* p : programs) {
        auto r = check_transform_program(TransformBackend::dsl, p, ScriptLimits{});
        // The streamed text is evaluated only when the expectation fails, so error() is not read
        // from a success.
        EXPECT_TRUE(r) << p << ": " << r.error().message;
    }
}

TEST(CheckTransformProgram, ReturnsTheCompileErrorUnchanged) {
    const struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"when a\nset metadata.x = 1\nsett metadata.y = 2", "line 3: unknown statement `sett`"},
        {"set temp = 1",
         "line 1: cannot set `temp` (set metadata.*/status.{state,alarm_code,alarm_message}/machine.{id,name})"},
        {"when (", "line 1: unexpected end of expression"},
    };
    for (const auto& c : cases) {
        auto r = check_transform_program(TransformBackend::dsl, c.program, ScriptLimits{});
        // ASSERT ends the test here, before error() would be read from a result that has none.
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().message, c.error);
    }
    // One byte over the limit of 65536. The text holds nothing but newlines, so its size is the
    // only thing to refuse.
    auto big = check_transform_program(TransformBackend::dsl, std::string(65537, '\n'), ScriptLimits{});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "program is 65537 bytes; the limit is 65536");
}

// A script is loaded under the given limits and its `transform` never runs.
TEST(CheckTransformProgram, LoadsJavaScriptWithoutCallingTransform) {
    struct Case {
        std::string program;
        std::string error;  // empty: valid
    };
    // The endless loop inside `transform` passes because loading only defines the function, while
    // a missing or unparsable `transform` already fails the load.
    const Case cases[] = {
        {"function transform(r) { return r; }", ""},
        {"function transform(r) { while (true) {} }", ""},
        {"", "script is empty"},
        {"let x = 1;", "script must define a global function `transform(record, ctx)`"},
        {"function transform(r) {", "SyntaxError: missing } after function body"},
        {"while (true) {}", "script timed out after 1000ms"},
    };
    for (const auto& c : cases) {
        auto r =
            check_transform_program(TransformBackend::js, c.program, ScriptLimits{8, std::chrono::milliseconds(100)});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.program << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.program;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
