#include "sandbox/js_thread_scripts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "sandbox/js_pool.hpp"
#include "sandbox/js_thread.hpp"
#include "sandbox/sandbox_test_support.hpp"

using namespace std::chrono_literals;

namespace kelm::sandbox {
namespace {

using testing::on_thread;

std::string failure_here(const JsReply& r) {
    const auto* f = std::get_if<ScriptFailure>(&r);
    return f ? f->message : "(no failure)";
}

std::shared_ptr<const ThreadScript> script_of(std::string text, SandboxLimits limits = {8, 100ms}) {
    return std::make_shared<const ThreadScript>(ThreadScript{std::move(text), limits});
}

int count_of(const JsReply& r) {
    const auto* value = std::get_if<nlohmann::json>(&r);
    return value ? value->value("count", -1) : -1;
}

// A runaway record fails with its text on the thread it ran on; its script
// is loaded anew (its globals start over) and serves the next record, while
// another script on the thread keeps its own.
TEST(JsOnThisThread, RunawayRecordsStopAtTheirLimitAndTheNextRecordIsServed) {
    struct Case {
        std::string name;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"endless loop", "while (true) {}", "script timed out after 1000ms"},
        {"loop that catches", "while (true) { try { } catch (e) { } }", "script timed out after 1000ms"},
        {"growing array", "const a = []; while (true) a.push({ n: a.length });",
         "script exceeded the memory limit of 8MB"},
        {"huge ArrayBuffer", "return new Uint8Array(new ArrayBuffer(2 ** 30)).length;",
         "script exceeded the memory limit of 8MB"},
        {"doubling strings", "let s = 'x'; while (true) { s = s + s; s.indexOf('y'); }",
         "script exceeded the memory limit of 8MB"},
        {"deep recursion", "const f = (n) => f(n + 1) + 1; f(0);", "script exceeded the maximum call-stack depth"},
    };
    for (const auto& c : cases) {
        // The time limit bounds the ordinary calls beside the runaway too: a
        // second, so that a loaded machine's scheduling never stops them.
        const auto limit = c.want.find("timed out") != std::string::npos ? 1000ms : 20000ms;
        const auto script = script_of(
            "let count = 0; function transform(r) { count += 1; if (r.go) { " + c.body + " } return { count }; }",
            {8, limit});
        const auto bystander = script_of("let count = 0; function transform(r) { count += 1; return { count }; }");
        const auto replies = on_thread<std::vector<JsReply>>([&] {
            std::vector<JsReply> out;
            out.push_back(run_on_this_thread(bystander, "{}", "{}"));
            for (const auto* record : {R"({})", R"({"go":true})", R"({})"})
                out.push_back(run_on_this_thread(script, record, "{}"));
            out.push_back(run_on_this_thread(bystander, "{}", "{}"));
            return out;
        });
        EXPECT_EQ(count_of(replies[1]), 1) << c.name;
        EXPECT_EQ(failure_here(replies[2]), c.want) << c.name;
        // A stopped run reloads its script; a deep recursion is an ordinary
        // error and keeps it.
        const bool reloaded = c.want.find("call-stack") == std::string::npos;
        EXPECT_EQ(count_of(replies[3]), reloaded ? 1 : 3) << c.name;
        EXPECT_EQ(count_of(replies[4]), 2) << c.name << failure_here(replies[4]);
    }
}

// The heap a stopped run left is given back before the next record: a
// script that fills much of its limit and then loops, record after record,
// keeps the thread's heap near one run's.
TEST(JsOnThisThread, StoppedRunsLeaveNoHeapBehind) {
    const auto script = script_of(
        "function transform(r) { const a = []; for (let i = 0; i < 100000; i++) a.push({ i, s: 'x' + i });"
        " while (true) {} }",
        {16, 300ms});
    const auto heaps = on_thread<std::vector<std::uint64_t>>([&] {
        std::vector<std::uint64_t> out;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(failure_here(run_on_this_thread(script, "{}", "{}")), "script timed out after 300ms");
            out.push_back(thread_scripts_heap_bytes());
        }
        return out;
    });
    for (const auto bytes : heaps) EXPECT_LT(bytes, 16'000'000u);
}

// Each thread keeps its own engine: the same script runs on two threads at
// once, each with its own globals, and neither disturbs the other.
TEST(JsOnThisThread, TwoThreadsRunTheSameScriptAtOnce) {
    const auto script = script_of("let count = 0; function transform(r) { count += 1; return { count, x: r.x * 2 }; }");
    constexpr int calls = 200;
    std::latch both(2);
    auto run = [&](int base) {
        return [&, base] {
            both.arrive_and_wait();
            std::vector<JsReply> out;
            for (int i = 0; i < calls; ++i)
                out.push_back(run_on_this_thread(script, nlohmann::json{{"x", base + i}}.dump(), "{}"));
            return out;
        };
    };
    auto first = std::async(std::launch::deferred, [&] { return on_thread<std::vector<JsReply>>(run(0)); });
    auto second = std::async(std::launch::async, [&] { return on_thread<std::vector<JsReply>>(run(1000)); });
    const auto a = first.get();
    const auto b = second.get();
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(a[i], (JsReply{nlohmann::json{{"count", i + 1}, {"x", 2 * i}}})) << i << failure_here(a[i]);
        EXPECT_EQ(b[i], (JsReply{nlohmann::json{{"count", i + 1}, {"x", 2 * (1000 + i)}}})) << i << failure_here(b[i]);
    }
}

// Scripts share a thread's engine, each in its own realm: its own globals,
// and a memory limit that counts its own heap, not what another keeps.
TEST(JsOnThisThread, ScriptsOnOneThreadKeepTheirOwnGlobalsAndLimits) {
    const auto hoarder = script_of(
        "const keep = []; function transform(r) { for (let i = 0; i < r.n; i++) keep.push({ i, s: 'k' + i });"
        " return { kept: keep.length }; }",
        {8, 20000ms});
    const auto counter = script_of("let count = 0; function transform(r) { count += 1; return { count }; }");
    const auto spender = script_of(
        "function transform(r) { const a = []; for (let i = 0; i < r.n; i++) a.push({ i, s: 's' + i });"
        " return { made: a.length }; }",
        {8, 20000ms});
    const auto replies = on_thread<std::vector<JsReply>>([&] {
        std::vector<JsReply> out;
        out.push_back(run_on_this_thread(counter, "{}", "{}"));
        // More than half of its own limit, kept.
        out.push_back(run_on_this_thread(hoarder, R"({"n":80000})", "{}"));
        out.push_back(run_on_this_thread(counter, "{}", "{}"));
        // As much again, made and let go: the other script's heap is not its.
        out.push_back(run_on_this_thread(spender, R"({"n":80000})", "{}"));
        out.push_back(run_on_this_thread(spender, R"({"n":80000})", "{}"));
        // The hoarder's own limit still holds.
        for (int i = 0; i < 8; ++i) out.push_back(run_on_this_thread(hoarder, R"({"n":40000})", "{}"));
        return out;
    });
    EXPECT_EQ(count_of(replies[0]), 1);
    EXPECT_EQ(replies[1], (JsReply{nlohmann::json{{"kept", 80000}}})) << failure_here(replies[1]);
    EXPECT_EQ(count_of(replies[2]), 2);
    EXPECT_EQ(replies[3], (JsReply{nlohmann::json{{"made", 80000}}})) << failure_here(replies[3]);
    EXPECT_EQ(replies[4], (JsReply{nlohmann::json{{"made", 80000}}})) << failure_here(replies[4]);
    bool stopped = false;
    for (std::size_t i = 5; i < replies.size() && !stopped; ++i)
        stopped = failure_here(replies[i]) == "script exceeded the memory limit of 8MB";
    EXPECT_TRUE(stopped);
}

// Jobs a script leaves queued after its call (from its answer's toJSON or a
// getter) run within that call, not inside the next script's call on the
// thread, which would then run out of time and lose its globals.
TEST(JsOnThisThread, AJobAScriptLeavesBehindRunsInItsOwnCall) {
    const auto counter = script_of("let count = 0; function transform(r) { count += 1; return { count }; }");
    const std::vector<std::pair<const char*, std::string>> leavers = {
        {"toJSON",
         "function transform(r) { return { toJSON() { Promise.resolve().then(() => { for (;;) {} });"
         " return { b: 1 }; } }; }"},
        {"getter",
         "function transform(r) { return { get b() { Promise.resolve().then(() => { for (;;) {} });"
         " return 1; } }; }"},
    };
    for (const auto& [name, text] : leavers) {
        SCOPED_TRACE(name);
        const auto leaver = script_of(text);
        const auto replies = on_thread<std::vector<JsReply>>([&] {
            std::vector<JsReply> out;
            out.push_back(run_on_this_thread(counter, "{}", "{}"));
            out.push_back(run_on_this_thread(leaver, "{}", "{}"));
            out.push_back(run_on_this_thread(counter, "{}", "{}"));
            return out;
        });
        EXPECT_EQ(count_of(replies[0]), 1);
        EXPECT_EQ(failure_here(replies[1]), "script timed out after 100ms");
        EXPECT_EQ(count_of(replies[2]), 2) << failure_here(replies[2]);
    }
}

// Only a thread with room for the engine's stack, and no engine of its own
// for something else, runs scripts itself; a thread that ran scripts can
// still load a sandbox of its own afterwards.
TEST(JsOnThisThread, OnlyRoomyThreadsWithoutAnEngineOfTheirOwnRunScripts) {
    EXPECT_FALSE(on_thread<bool>([] { return can_run_on_this_thread(); }, 1024 * 1024));
    EXPECT_TRUE(on_thread<bool>([] { return can_run_on_this_thread(); }));
    EXPECT_TRUE(on_thread<bool>([] {
        auto own = JsSandbox::load_script("function transform(r) { return r; }", {});
        return own && !can_run_on_this_thread();
    }));
    const auto script = script_of("function transform(r) { return r; }");
    EXPECT_TRUE(on_thread<bool>([&] {
        const bool ran = run_on_this_thread(script, R"({"a":1})", "{}") == JsReply{nlohmann::json{{"a", 1}}};
        auto own = JsSandbox::load_script("function transform(r) { return { own: true }; }", {});
        if (!own) return false;
        const auto outcome = (*own)->call_transform("{}", "{}");
        const auto* value = std::get_if<nlohmann::json>(&outcome);
        const bool served = value && *value == nlohmann::json{{"own", true}};
        const bool refused = !can_run_on_this_thread();
        own->reset();
        return ran && served && refused && can_run_on_this_thread() &&
               run_on_this_thread(script, R"({"b":2})", "{}") == JsReply{nlohmann::json{{"b", 2}}};
    }));
}

// A pool's call on the caller's thread answers as its workers do.
TEST(JsOnThisThread, APoolCallHereAnswersAsItsWorkers) {
    auto pool = JsWorkerPool::start("function transform(r, ctx) { return r.x === undefined ? null : { x: r.x, m: ctx.m }; }",
                                    8, 100);
    ASSERT_TRUE(pool) << pool.error().message;
    const auto replies = on_thread<std::vector<JsReply>>([&] {
        return std::vector<JsReply>{(*pool)->call_here(R"({"x":1})", R"({"m":"m1"})"),
                                    (*pool)->call_here("{}", "{}")};
    });
    EXPECT_EQ(replies[0], (JsReply{nlohmann::json{{"x", 1}, {"m", "m1"}}})) << failure_here(replies[0]);
    EXPECT_EQ(replies[1], JsReply{NoRecord{}});
}

}  // namespace
}  // namespace kelm::sandbox
