// Preparing a transform: where its script comes from, which backend runs it,
// the DSL compiler's errors, the JavaScript pool hand-over and the on-error
// policy.
#include "engine/compile/transform_build.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelm::pipeline::compile {
namespace {

using nodes::transform::TransformNodeSpec;
using nodes::transform::TransformOnError;

// Gives each test a directory of its own for script files; the test's name in the path keeps two
// tests of one run apart.
class TransformBuild : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelm-transform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // GoogleTest calls this after a failed ASSERT too, so written scripts do not outlive a failing
    // test.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = (dir_ / name).string();
        // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case relies on.
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

// The backend defaults to "dsl" here because a spec without one goes to JavaScript; tests of that
// path must pass std::nullopt themselves.
TransformNodeSpec spec(std::optional<std::string> inline_text, std::optional<std::string> file = std::nullopt,
                       std::optional<std::string> backend = "dsl") {
    // The initialisers are positional and the order differs from this helper's: the file comes
    // before the inline text in the struct, after it in the parameters.
    return TransformNodeSpec{"t", std::move(backend), std::move(file), std::move(inline_text), std::nullopt};
}

TEST_F(TransformBuild, ScriptComesInlineElseFromItsFile) {
    const auto file = write("set.dsl", "set metadata.from = \"file\"");
    // The byte 0xff cannot occur in UTF-8 text, so reading this file must fail although it opens
    // normally.
    const auto bad_utf8 = write("bad.dsl", std::string("set metadata.a = \"\xff\""));
    const auto missing = (dir_ / "missing.dsl").string();
    struct Case {
        const char* name;
        TransformNodeSpec spec;
        std::string script;  // or the error
        bool ok;
    };
    // Only emptiness makes the inline text give way: " " is returned as it stands even though a
    // file is named, while "" falls back to that file, and "" for both counts as no script.
    const Case cases[] = {
        {"inline wins", spec("set metadata.a = 1", file), "set metadata.a = 1", true},
        {"one space is a script", spec(" ", file), " ", true},
        {"empty inline falls back to the file", spec("", file), "set metadata.from = \"file\"", true},
        {"no inline: the file", spec(std::nullopt, file), "set metadata.from = \"file\"", true},
        {"neither", spec(std::nullopt), "transform node has no script (set `script` or `script_inline`)", false},
        {"both empty", spec("", ""), "transform node has no script (set `script` or `script_inline`)", false},
        {"a missing file", spec(std::nullopt, missing), "read script " + missing + ": No such file or directory",
         false},
        {"a directory", spec(std::nullopt, dir_.string()), "read script " + dir_.string() + ": Is a directory", false},
        {"not UTF-8", spec(std::nullopt, bad_utf8), "read script " + bad_utf8 + ": the file is not valid UTF-8 text",
         false},
    };
    for (const auto& c : cases) {
        auto script = transform_script(c.spec);
        // Must stop the test on a mismatch, since the next line reads either the value or the
        // error according to `ok`.
        ASSERT_EQ(script.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *script : script.error().message, c.script) << c.name;
    }
}

TEST_F(TransformBuild, TheDslBackendCompilesTheProgramOnceAndKeepsIt) {
    // Passing no pool loader shows that the DSL path never needs one.
    auto parts = prepare_transform(spec("when metadata.temp > 80\nset metadata.hot = true"), {}, nullptr);
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(parts->id, "t");
    const auto* program = std::get_if<dsl::DslProgram>(&parts->code);
    ASSERT_NE(program, nullptr);
    // The `when` line becomes the program's condition and is not counted as an assignment, so two
    // lines of script give one assignment.
    EXPECT_EQ(program->assignments.size(), 1u);
    EXPECT_TRUE(program->condition);

    // A script file goes through the compiler the same way.
    const auto file = write("drop.dsl", "when metadata.temp > 80\ndrop");
    auto from_file = prepare_transform(spec(std::nullopt, file), {}, nullptr);
    ASSERT_TRUE(from_file) << from_file.error().message;
    EXPECT_TRUE(std::get<dsl::DslProgram>(from_file->code).drop);
}

TEST_F(TransformBuild, DslCompileErrorsAreTheCompilersOwn) {
    for (const char* program :
         {"when metadata.temp >", "set status.x = ", "frobnicate metadata.a", "set a = 1", "when (metadata.a > 1"}) {
        // The expected text is taken from the compiler itself, so rewording a message there does
        // not break this test; a prefix added by prepare_transform would.
        const auto expected = dsl::dsl_compile(program);
        ASSERT_FALSE(expected) << program;
        auto parts = prepare_transform(spec(program), {}, nullptr);
        ASSERT_FALSE(parts) << program;
        EXPECT_EQ(parts.error().message, expected.error().message) << program;
    }
}

TEST_F(TransformBuild, BackendWordsAndThePoolSeam) {
    struct Case {
        std::optional<std::string> backend;
        bool dsl;
    };
    // Case and surrounding spaces do not matter for "dsl". An unknown word such as "python" is not
    // rejected as such: it takes the JavaScript path, as does a missing backend.
    const Case cases[] = {{" DSL ", true}, {"dsl", true}, {"python", false}, {std::nullopt, false}, {"js", false}};
    for (const auto& c : cases) {
        // `set metadata.a = 1` is a valid DSL program, not a JavaScript one:
        // only the DSL backend builds it without a pool.
        auto parts = prepare_transform(spec("set metadata.a = 1", std::nullopt, c.backend), {}, nullptr);
        EXPECT_EQ(parts.has_value(), c.dsl) << c.backend.value_or("<none>");
        if (!c.dsl) EXPECT_EQ(parts.error().message, "JavaScript transforms are not available in this build");
    }

    // A pool loader gets the script with the limits, a 0 raised to the least.
    struct Seen {
        std::string script;
        ScriptLimits limits;
    };
    std::vector<Seen> seen;
    // Stands in for the real loader: it records its arguments before answering, and refuses a
    // script that contains "throw".
    JsPoolLoader loader = [&](const std::string& script, ScriptLimits limits) -> Result<std::shared_ptr<JsPool>> {
        seen.push_back({script, limits});
        if (script.find("throw") != std::string::npos) return fail("SyntaxError: unexpected token");
        // A null pool is still a successful result. prepare_transform tests the Result and not the
        // pointer, so no JavaScript engine is needed here.
        return std::shared_ptr<JsPool>();
    };
    const auto js = spec("function transform(r) { return r; }", std::nullopt, std::nullopt);
    // The memory limit comes first in ScriptLimits, then the timeout. Both zeros must arrive at
    // the loader as 1, while the 64 MB and 5000 ms of the next call must pass through unchanged.
    ASSERT_TRUE(prepare_transform(js, ScriptLimits{0, std::chrono::milliseconds(0)}, loader));
    ASSERT_TRUE(prepare_transform(js, ScriptLimits{64, std::chrono::milliseconds(5000)}, loader));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].script, "function transform(r) { return r; }");
    EXPECT_EQ(seen[0].limits.memory_limit_mb, 1u);
    EXPECT_EQ(seen[0].limits.timeout, std::chrono::milliseconds(1));
    EXPECT_EQ(seen[1].limits.memory_limit_mb, 64u);
    EXPECT_EQ(seen[1].limits.timeout, std::chrono::milliseconds(5000));

    // The loader's message has to come back word for word, with nothing put in front of it.
    auto failed = prepare_transform(spec("throw 1", std::nullopt, "js"), {}, loader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "SyntaxError: unexpected token");
}

TEST_F(TransformBuild, OnErrorPolicy) {
    // Matching ignores case and surrounding spaces, as "Drop" and " FAIL " show. An unknown word
    // such as "stop" does not fail the build but gives the same policy as no word at all:
    // passthrough.
    const std::pair<std::optional<std::string>, TransformOnError> cases[] = {
        {std::nullopt, TransformOnError::passthrough},
        {"Drop", TransformOnError::drop},
        {" FAIL ", TransformOnError::fail},
        {"stop", TransformOnError::passthrough},
        {"passthrough", TransformOnError::passthrough},
    };
    for (const auto& [on_error, policy] : cases) {
        auto s = spec("set metadata.a = 1");
        s.on_error = on_error;
        auto parts = prepare_transform(s, {}, nullptr);
        ASSERT_TRUE(parts) << parts.error().message;
        EXPECT_EQ(parts->on_error, policy) << on_error.value_or("<none>");
    }
}

// The service's own loader: one running pool per script text and limits,
// and the load's own text for a script that cannot serve.
TEST_F(TransformBuild, ScriptsShareThePoolOfTheirTextAndLimits) {
    const auto loader = js_pool_loader();
    ASSERT_TRUE(loader);
    // Uses EXPECT because an ASSERT returns without a value, which a lambda that returns a pool
    // cannot do. After a failure it hands back null.
    const auto pool_of = [&](const std::string& script, ScriptLimits limits) -> std::shared_ptr<JsPool> {
        auto parts = prepare_transform(spec(script, std::nullopt, std::nullopt), limits, loader);
        EXPECT_TRUE(parts) << parts.error().message;
        return parts ? std::get<std::shared_ptr<JsPool>>(parts->code) : nullptr;
    };
    const ScriptLimits limits{8, std::chrono::milliseconds(100)};
    // Held to the end of the test, so the pool stays alive while the later calls are compared with
    // it by pointer.
    const auto first = pool_of("function transform(r) { return r; }", limits);
    ASSERT_TRUE(first);
    EXPECT_EQ(pool_of("function transform(r) { return r; }", limits), first);
    // The text is compared exactly: one space less before the closing brace is a different script
    // and gets another pool. In the same way 101 ms instead of 100 ms is enough to separate two
    // pools.
    EXPECT_NE(pool_of("function transform(r) { return r;}", limits), first);
    EXPECT_NE(pool_of("function transform(r) { return r; }", ScriptLimits{8, std::chrono::milliseconds(101)}), first);

    // The endless loop sits at the top level, so it already runs while the script loads. The
    // expected message names 1000 ms and not the node's 100 ms: loading is not held to the node's
    // own timeout.
    auto looping = prepare_transform(spec("while (true) {}", std::nullopt, std::nullopt), limits, loader);
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().message, "script timed out after 1000ms");
}

}  // namespace
}  // namespace kelm::pipeline::compile
