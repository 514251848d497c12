#include "sandbox/js_sandbox.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sandbox/js_builtin_code.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace kelm::sandbox {
namespace {

constexpr auto echo = "function transform(record, ctx) { return record; }";

std::unique_ptr<JsSandbox> loaded(std::string_view script, SandboxLimits limits = {}) {
    auto s = JsSandbox::load_script(script, limits);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
}

TransformError call_error(JsSandbox& s, std::string_view record = "{}", std::string_view ctx = "{}") {
    auto out = s.call_transform(record, ctx);
    auto* error = std::get_if<TransformError>(&out);
    EXPECT_NE(error, nullptr);
    return error ? *error : TransformError{};
}

TEST(ScriptErrorWording, MapsEngineWordsToTheUsersTexts) {
    struct Case {
        std::string message;
        bool interrupted;
        std::string want;
    };
    const Case cases[] = {
        {"anything", true, "script timed out after 150ms"},
        {"out of memory", false, "script exceeded the memory limit of 8MB"},
        {"InternalError: allocation size overflow", false, "script exceeded the memory limit of 8MB"},
        {"Error allocating memory", false, "script exceeded the memory limit of 8MB"},
        {"InternalError: too much recursion", false, "script exceeded the maximum call-stack depth"},
        {"Error: a STACK Overflow here", false, "script exceeded the maximum call-stack depth"},
        {"RangeError: Maximum call stack size exceeded", false, "script exceeded the maximum call-stack depth"},
        {"TypeError: Bad Thing", false, "TypeError: Bad Thing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_script_error(c.message, c.interrupted, 150'999'999ns, 8), c.want) << c.message;
}

TEST(SandboxLoad, RefusesScriptsThatCannotServe) {
    struct Case {
        std::string script;
        std::string want;
    };
    const Case cases[] = {
        {"", "script is empty"},
        {" \n\t \r\n", "script is empty"},
        {std::string(262'145, ' ') + "x", "script is 262146 bytes; the limit is 262144"},
        {"var transform = 1;", "script must define a global function `transform(record, ctx)`"},
        {"function other() {}", "script must define a global function `transform(record, ctx)`"},
        {"Object.defineProperty(globalThis, 'transform', { get() { throw new Error('no'); } });",
         "script must define a global function `transform(record, ctx)`"},
        {"throw new TypeError('  broken at load  ');", "TypeError:   broken at load"},
        {"function transform(r) { return r", "SyntaxError: missing } after function body"},
        // Strict mode: assigning an undeclared name fails.
        {"undeclared = 1; function transform(r) { return r; }",
         "ReferenceError: assignment to undeclared variable undeclared"},
        {"function transform(r) { return r; }\n\0"s, "script text contains a NUL byte"},
        {"while (true) {}", "script timed out after 1000ms"},
        {"while (true) { try { } catch (e) { } }", "script timed out after 1000ms"},
        {"typeof WebAssembly === 'undefined' || fail(); function transform(r) { return r; }; if (typeof WebAssembly "
         "!== 'undefined') throw new Error('wasm visible');",
         ""},
    };
    for (const auto& c : cases) {
        auto s = JsSandbox::load_script(c.script, {8, 50ms});
        if (c.want.empty()) {
            EXPECT_TRUE(s) << c.script.substr(0, 60) << ": " << s.error().message;
        } else {
            ASSERT_FALSE(s) << c.script.substr(0, 60);
            EXPECT_EQ(s.error().message, c.want) << c.script.substr(0, 60);
        }
    }
}

TEST(SandboxLoad, ScriptOfTheSizeLimitLoadsAndSlowTopLevelGetsASecond) {
    std::string script = echo;
    script.resize(262'144, ' ');
    EXPECT_TRUE(JsSandbox::load_script(script, {}));
    // Half a second of top-level work under a 50 ms call limit.
    EXPECT_TRUE(JsSandbox::load_script(
        "const end = Date.now() + 500; while (Date.now() < end) {} function transform(r) { return r; }", {8, 50ms}));
}

TEST(SandboxCall, ReturnsTheScriptsRecordOrNone) {
    auto s = loaded(
        "function transform(r, ctx) {"
        "  if (r.drop === 1) return null; if (r.drop === 2) return undefined;"
        "  r.seen = ctx.machineId; r.text = '\\u00e9\\ud83d\\ude00'; return r; }");
    ASSERT_TRUE(s);
    auto out = s->call_transform(R"({"a":1})", R"({"machineId":"m1"})");
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(out));
    EXPECT_EQ(std::get<nlohmann::json>(out),
              nlohmann::json::parse("{\"a\":1,\"seen\":\"m1\",\"text\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"));
    EXPECT_TRUE(std::holds_alternative<NoRecord>(s->call_transform(R"({"drop":1})", "{}")));
    EXPECT_TRUE(std::holds_alternative<NoRecord>(s->call_transform(R"({"drop":2})", "{}")));
}

// A promise job whose own reaction code throws (a species constructor
// hands the engine a resolve function that throws) fails its call, or its
// load, with the thrown text; the sandbox then serves the next record.
TEST(SandboxCall, APromiseJobThatThrowsFailsItsCallAndTheSandboxGoesOn) {
    const std::string evil =
        "function Evil(ex) { ex(() => { throw new Error('boom'); }, () => {}); }"
        "function queue() { const p = Promise.resolve(1); p.constructor = { [Symbol.species]: Evil };"
        " p.then(x => x); }";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"queued by the call", evil + "function transform(r) { if (r.evil) queue(); return r; }"},
        {"queued by the answer's toJSON",
         evil + "function transform(r) { return r.evil ? { toJSON() { queue(); return { b: 1 }; } } : r; }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = loaded(c.script);
        ASSERT_TRUE(s);
        EXPECT_NE(call_error(*s, R"({"evil":true})").message.find("boom"), std::string::npos);
        auto out = s->call_transform(R"({"a":1})", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(out));
        EXPECT_EQ(std::get<nlohmann::json>(out), (nlohmann::json{{"a", 1}}));
    }
    auto at_load = JsSandbox::load_script(evil + "queue(); function transform(r) { return r; }", {});
    ASSERT_FALSE(at_load);
    EXPECT_NE(at_load.error().message.find("boom"), std::string::npos) << at_load.error().message;
    // A job of the top level runs within the load's own second.
    auto endless = JsSandbox::load_script(
        "Promise.resolve().then(() => { for (;;) {} }); function transform(r) { return r; }", {8, 100ms});
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "script timed out after 1000ms");
}

TEST(SandboxCall, FailuresKeepOrDropTheEngineAsTheyMust) {
    auto s = loaded(
        "function transform(r) {"
        "  if (r.k === 'fn') return function () {};"
        "  if (r.k === 'cycle') { const a = {}; a.a = a; return a; }"
        "  if (r.k === 'throw') throw new Error('bad record ' + r.n);"
        "  if (r.k === 'deep') { const f = (n) => f(n + 1) + 1; return f(0); }"
        "  if (r.k === 'deep-msg') throw new Error('Stack OverFlow in parser');"
        "  return r; }",
        // Recursing to the stack limit takes a loaded sanitizer build far
        // longer than the usual 100 ms; the time limit is not what is tested.
        {8, 60s});
    ASSERT_TRUE(s);
    struct Case {
        std::string record;
        std::string want;
    };
    const Case cases[] = {
        {R"({"k":"fn"})", "transform returned a non-serializable value"},
        {R"({"k":"cycle"})", "TypeError: cyclic object value"},
        {R"({"k":"throw","n":7})", "Error: bad record 7"},
        {R"({"k":"deep"})", "script exceeded the maximum call-stack depth"},
        {R"({"k":"deep-msg"})", "script exceeded the maximum call-stack depth"},
        {"{\"k\":\"x\0\"}"s, "record text contains a NUL byte"},
        {"{not json", "SyntaxError: JSON.parse: expected property name or '}' at line 1 column 2 of the JSON data"},
    };
    for (const auto& c : cases) {
        auto e = call_error(*s, c.record);
        EXPECT_EQ(e.message, c.want) << c.record;
        EXPECT_FALSE(e.recycle) << c.record;
    }
    // None of them spoiled the engine.
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(s->call_transform(R"({"k":"ok"})", "{}")));
}

// Every context after the process's first decodes the built-in code that
// the first compiled, and the builtins written in JavaScript (sorting with a
// comparator, padding, sets, entries, replaceAll) behave there as they do
// in a context that compiled its own.
TEST(SandboxBuiltinCode, LaterContextsDecodeItAndItsBuiltinsWork) {
    constexpr auto script =
        "function transform(r) {"
        "  return { sorted: [3, 1, 2].sort((a, b) => a - b).map((x) => x * 2).join(','),"
        "           padded: '7'.padStart(3, '0'), unique: Array.from(new Set([1, 1, 2])).length,"
        "           entries: Object.entries({ a: 1 }).flat().join(':'), replaced: 'a-b-c'.replaceAll('-', '+') }; }";
    const auto want = nlohmann::json::parse(
        R"({"sorted":"2,4,6","padded":"007","unique":2,"entries":"a:1","replaced":"a+b+c"})");
    auto first = loaded(script);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<nlohmann::json>(first->call_transform("{}", "{}")), want);
    first.reset();

    const auto before = builtin_code_loads();
    EXPECT_GE(before.compiled, 1u);
    auto second = loaded(script);
    ASSERT_TRUE(second);
    const auto after = builtin_code_loads();
    EXPECT_EQ(after.compiled, before.compiled);
    EXPECT_EQ(after.decoded, before.decoded + 1);
    EXPECT_EQ(std::get<nlohmann::json>(second->call_transform("{}", "{}")), want);
}

TEST(SandboxCall, GlobalsSurviveFromOneRecordToTheNext) {
    auto s = loaded("let count = 0; function transform(r) { count += 1; return { count }; }");
    ASSERT_TRUE(s);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(std::get<nlohmann::json>(s->call_transform("{}", "{}"))["count"], i);
}

// Buffers a script keeps from one record to the next stay on its budget;
// those it drops are given back.
TEST(SandboxLimits, BuffersKeptInGlobalsAcrossCallsCountAgainstTheLimit) {
    auto keeps = loaded(
        "const keep = []; function transform(r) { keep.push(new Uint8Array(3000000)); keep.push(new Uint8Array(4).buffer);"
        " return { n: keep.length }; }",
        {8, 20000ms});
    ASSERT_TRUE(keeps);
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(keeps->call_transform("{}", "{}")));
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(keeps->call_transform("{}", "{}")));
    EXPECT_EQ(call_error(*keeps, "{}").message, "script exceeded the memory limit of 8MB");
    keeps.reset();  // one engine per thread at a time

    auto drops = loaded("let last; function transform(r) { last = new Uint8Array(3000000); return { n: last.length }; }",
                        {8, 20000ms});
    ASSERT_TRUE(drops);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(std::holds_alternative<nlohmann::json>(drops->call_transform("{}", "{}"))) << "call " << i;
    drops.reset();

    // The weak references the count uses are not the script's to use.
    auto looks = loaded("function transform(r) { return { w: typeof WeakRef, f: typeof FinalizationRegistry }; }");
    ASSERT_TRUE(looks);
    EXPECT_EQ(std::get<nlohmann::json>(looks->call_transform("{}", "{}")),
              (nlohmann::json{{"w", "undefined"}, {"f", "undefined"}}));
}

// What the engine allocates outside its collected heap counts as long as it
// lives, from one record to the next, and stops counting once collected.
TEST(SandboxLimits, EngineMemoryKeptAcrossCallsCountsAndDroppedMemoryIsGivenBack) {
    struct Case {
        std::string name;
        std::string script;
        int calls;
        int failing_call;  // 0: every call answers
    };
    const Case cases[] = {
        {"kept arrays", "const keep = []; function transform(r) { keep.push(new Array(375000).fill(1)); return {}; }",
         3, 3},
        {"replaced arrays", "let last; function transform(r) { last = new Array(375000).fill(1); return {}; }", 12,
         0},
        {"dropped within a call",
         "function transform(r) { let n = 0; for (let i = 0; i < 100; i++) n += new Array(131072).fill(i).length;"
         " return { n }; }",
         3, 0},
        {"large answers", "function transform(r) { return { s: 'y'.repeat(600000) + r.k }; }", 30, 0},
        // Each string small, their characters together past the limit.
        {"kept strings of a few hundred characters",
         "const keep = []; let n = 0; function transform(r) {"
         " for (let i = 0; i < 20000; i++) keep.push(('x'.repeat(480) + n++).toUpperCase()); return {}; }",
         3, 1},
    };
    for (const auto& c : cases) {
        auto s = loaded(c.script, {8, 20000ms});
        ASSERT_TRUE(s) << c.name;
        for (int call = 1; call <= c.calls; ++call) {
            auto out = s->call_transform(R"({"k":"z"})", "{}");
            if (call == c.failing_call) {
                auto* error = std::get_if<TransformError>(&out);
                ASSERT_NE(error, nullptr) << c.name << ", call " << call;
                EXPECT_EQ(error->message, "script exceeded the memory limit of 8MB") << c.name;
                break;
            }
            auto* error = std::get_if<TransformError>(&out);
            EXPECT_EQ(error, nullptr) << c.name << ", call " << call << ": " << (error ? error->message : "");
        }
    }
}

// The answer's keys are listed into a block the engine makes and our
// reader frees: nothing of it may stay counted from one record to the next.
TEST(SandboxLimits, AnswersOfManyMembersLeaveNothingCounted) {
    auto s = loaded("function transform(r) { const o = {}; for (let i = 0; i < 1000; i++) o['k' + i] = i; return o; }",
                    {3, 20000ms});
    ASSERT_TRUE(s);
    for (int call = 1; call <= 500; ++call) {
        auto out = s->call_transform("{}", "{}");
        auto* answer = std::get_if<nlohmann::json>(&out);
        ASSERT_NE(answer, nullptr) << "call " << call << ": " << std::get<TransformError>(out).message;
        EXPECT_EQ(answer->size(), 1000u);
    }
}

// Scripts sharing one context each have their own limit.
TEST(SandboxLimits, ScriptsOfASharedContextCountTheirOwnEngineMemory) {
    auto context = JsSandbox::shared_context();
    ASSERT_TRUE(context) << context.error().message;
    constexpr auto keeps_six_megabytes =
        "const keep = new Array(750000).fill(1); function transform(r) { return { n: keep.length }; }";
    auto first = JsSandbox::load_script(keeps_six_megabytes, {8, 20000ms}, *context);
    ASSERT_TRUE(first) << first.error().message;
    auto second = JsSandbox::load_script(keeps_six_megabytes, {8, 20000ms}, *context);
    ASSERT_TRUE(second) << second.error().message;
    for (auto* s : {first->get(), second->get()})
        EXPECT_EQ(std::get<nlohmann::json>(s->call_transform("{}", "{}")), (nlohmann::json{{"n", 750000}}));
}

TEST(SandboxLimits, RunawayScriptsEndWithTheirTextAndFreshEnginesWork) {
    struct Case {
        std::string name;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"endless loop", "while (true) {}", "script timed out after 50ms"},
        {"loop that catches", "while (true) { try { } catch (e) { } }", "script timed out after 50ms"},
        // Promise jobs run after the call: each must stop at the deadline, and
        // a record whose job ran out of time does not pass.
        {"looping promise jobs",
         "Promise.resolve().then(() => { while (true) {} }); Promise.resolve().then(() => { while (true) {} });",
         "script timed out after 50ms"},
        {"one looping promise job", "Promise.resolve().then(() => { while (true) {} });",
         "script timed out after 50ms"},
        // Jobs queued before a throw run in this call, not the next one.
        {"looping job queued before a throw",
         "Promise.resolve().then(() => { while (true) {} }); throw new Error('bad');", "script timed out after 50ms"},
        {"promise job that hoards memory",
         "Promise.resolve().then(() => { globalThis.keep = []; while (true) keep.push(new Array(20000).fill(0.5)); });",
         "script exceeded the memory limit of 8MB"},
        {"growing array", "const a = []; while (true) a.push({ n: a.length });",
         "script exceeded the memory limit of 8MB"},
        {"huge ArrayBuffer", "return new Uint8Array(new ArrayBuffer(2 ** 30)).length;",
         "script exceeded the memory limit of 8MB"},
        {"many ArrayBuffers", "const keep = []; while (true) keep.push(new Float64Array(1 << 17));",
         "script exceeded the memory limit of 8MB"},
        {"buffer copies", "const b = new ArrayBuffer(1 << 20); const keep = []; while (true) keep.push(b.slice(0));",
         "script exceeded the memory limit of 8MB"},
        {"doubling strings", "let s = 'x'; while (true) { s = s + s; s.indexOf('y'); }",
         "script exceeded the memory limit of 8MB"},
        // The engine keeps these outside its collected heap.
        {"one huge string", "const s = 'x'.repeat(2 ** 29); return { n: s.indexOf('y') };",
         "script exceeded the memory limit of 8MB"},
        {"arrays of numbers", "const keep = []; while (true) keep.push(new Array(20000).fill(0.5));",
         "script exceeded the memory limit of 8MB"},
        {"map of numbers", "const m = new Map(); for (let i = 0; ; i++) m.set(i, i);",
         "script exceeded the memory limit of 8MB"},
        // A thrown text is made whole only to be read: its size counts then.
        {"a huge thrown text", "throw 'x'.repeat(2e7);", "script exceeded the memory limit of 8MB"},
        {"a huge error message", "throw new Error('x'.repeat(2e7));", "script exceeded the memory limit of 8MB"},
        {"a huge text of a thrown object", "throw { toString() { return 'x'.repeat(2e7); } };",
         "script exceeded the memory limit of 8MB"},
        // One built-in call that copies each of many strings reaches no check
        // on its way (4 GB before it returned).
        {"a set of copied strings",
         "const base = 'a'.repeat(1 << 20); const parts = [];"
         "for (let i = 0; i < 4000; i++) parts.push(base.slice(i % 64)); return { n: new Set(parts).size };",
         "script exceeded the memory limit of 8MB"},
        // A long search inside the engine reaches no check either: the call
        // returns past its deadline, which does not pass the record.
        {"one long search", "return { at: 'ab'.repeat(1 << 16).lastIndexOf('ab'.repeat(1 << 15) + 'c') };",
         "script timed out after 50ms"},
    };
    for (const auto& c : cases) {
        const auto limit = c.want.find("timed out") != std::string::npos ? 50ms : 20000ms;
        auto s = loaded("function transform(r) { if (r.go) { " + c.body + " } return r; }", {8, limit});
        ASSERT_TRUE(s) << c.name;
        auto e = call_error(*s, R"({"go":true})");
        EXPECT_EQ(e.message, c.want) << c.name;
        EXPECT_TRUE(e.recycle) << c.name;
    }
    // The same thrown while the script loads.
    auto thrown_at_load = JsSandbox::load_script("throw 'x'.repeat(2e7);", {8, 20000ms});
    ASSERT_FALSE(thrown_at_load);
    EXPECT_EQ(thrown_at_load.error().message, "script exceeded the memory limit of 8MB");
}

}  // namespace
}  // namespace kelm::sandbox
