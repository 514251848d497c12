/*
 * Pins what check_transform_program answers for each backend, comparing error messages in full.
 * DSL programs are compiled but not run, so the cases are programs that compile, programs that do
 * not and one that is too long. The JavaScript backend refuses even a well-formed script.
 */
#include "pipeline/nodes/transform/transform_program_check.hpp"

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
        // gtest evaluates the streamed text only on failure, so error() is not reached when the
        // program passes.
        EXPECT_TRUE(r) << p << ": " << r.error().message;
    }
}

TEST(CheckTransformProgram, ReturnsTheCompileErrorUnchanged) {
    // Line numbers count from 1: the first program has its misspelt `sett` on its third line,
    // after two lines that raise no error.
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
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().message, c.error);
    }
    // One byte over the limit of 65536, and all of it newlines, so the size and not the syntax is
    // refused.
    auto big = check_transform_program(TransformBackend::dsl, std::string(65537, '\n'), ScriptLimits{});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "program is 65537 bytes; the limit is 65536");
}

// Without a JavaScript engine no script can be proved to load, so none
// passes.
TEST(CheckTransformProgram, RefusesJavaScriptWithoutAnEngine) {
    auto r = check_transform_program(TransformBackend::js, "function transform(r) { return r; }", ScriptLimits{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "JavaScript transforms are not available in this build");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
