#include "sandbox/js_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "sandbox/js_oneshot.hpp"

using namespace std::chrono_literals;

namespace kelm::sandbox {
namespace {

// Pool worker threads alive in this process, by their names.
int worker_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.size() == 13 && name.starts_with("kelmdesk-js-") && std::isdigit(name.back())) ++n;
    }
    return n;
}

void wait_for_threads(int want) {
    for (int i = 0; i < 300 && worker_threads() != want; ++i) std::this_thread::sleep_for(10ms);
}

std::shared_ptr<JsWorkerPool> started(const std::string& script, std::uint64_t mb = 8, std::uint64_t ms = 100) {
    auto pool = JsWorkerPool::start(script, mb, ms);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
}

std::string failure(const JsReply& r) {
    const auto* f = std::get_if<ScriptFailure>(&r);
    return f ? f->message : "(no failure)";
}

// Machine ids that land on two different workers.
std::pair<std::string, std::string> two_workers() {
    std::string a = "m-0";
    for (int i = 1;; ++i) {
        auto b = "m-" + std::to_string(i);
        if (JsWorkerPool::worker_of(b) != JsWorkerPool::worker_of(a)) return {a, b};
    }
}

TEST(JsPool, SameScriptAndLimitsShareOnePoolOfFourThreads) {
    wait_for_threads(0);
    const std::string script = "function transform(r) { return r; }";
    auto a = started(script);
    auto b = started(script);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    wait_for_threads(4);
    EXPECT_EQ(worker_threads(), 4);
    auto other_text = started(script + " ");
    auto other_limit = started(script, 9);
    EXPECT_NE(other_text, a);
    EXPECT_NE(other_limit, a);
    wait_for_threads(12);
    EXPECT_EQ(worker_threads(), 12);
    other_text.reset();
    other_limit.reset();
    wait_for_threads(4);
    EXPECT_EQ(worker_threads(), 4);
    // The cache keeps no pool alive.
    a.reset();
    b.reset();
    wait_for_threads(0);
    EXPECT_EQ(worker_threads(), 0);
}

TEST(JsPool, ZeroLimitsCountAsTheSmallest) {
    auto pool = started("function transform(r) { return r; }", 0, 0);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->memory_limit_mb(), 1u);
    EXPECT_EQ(pool->timeout(), 1ms);
}

TEST(JsPool, StartFailsWithTheLoadText) {
    struct Case {
        std::string script;
        std::string want;
    };
    const Case cases[] = {
        {"", "script is empty"},
        {"var transform = 1;", "script must define a global function `transform(record, ctx)`"},
        {"while (true) {}", "script timed out after 1000ms"},
    };
    for (const auto& c : cases) {
        auto pool = JsWorkerPool::start(c.script, 8, 100);
        ASSERT_FALSE(pool) << c.script;
        EXPECT_EQ(pool.error().message, c.want);
    }
}

TEST(JsPool, EachWorkerKeepsItsOwnGlobalsAndOneMachineKeepsItsOrder) {
    auto pool = started("let seen = []; function transform(r, ctx) { seen.push(r.n); return { seen }; }");
    ASSERT_TRUE(pool);
    const auto [a, b] = two_workers();
    for (int n = 1; n <= 3; ++n) {
        auto reply = pool->call(a, R"({"n":)" + std::to_string(n) + "}", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(reply)) << failure(reply);
        EXPECT_EQ(std::get<nlohmann::json>(reply)["seen"].size(), static_cast<std::size_t>(n));
    }
    // Another worker's sandbox has globals of its own.
    auto other = pool->call(b, R"({"n":9})", "{}");
    EXPECT_EQ(std::get<nlohmann::json>(other)["seen"], nlohmann::json::parse("[9]"));
}

TEST(JsPool, RunawayRecordsFailAloneAndTheWorkerRecovers) {
    const std::string script =
        "let count = 0;"
        "function transform(r) { count += 1;"
        "  if (r.k === 'loop') while (true) {}"
        "  if (r.k === 'swallow') while (true) { try { } catch (e) { } }"
        "  if (r.k === 'bomb') { const a = []; while (true) a.push([a.length]); }"
        "  if (r.k === 'buffer') return new ArrayBuffer(1e9).byteLength;"
        "  if (r.k === 'string') { let s = 'ab'; while (true) { s += s; s.lastIndexOf('c'); } }"
        "  if (r.k === 'deep') { const f = (n) => f(n + 1) + 1; f(0); }"
        "  return { count }; }";
    struct Case {
        std::string kind;
        std::string want;
        bool recycled;  // the next record runs in a fresh sandbox
    };
    const Case cases[] = {
        {"loop", "script timed out after 300ms", true},
        {"swallow", "script timed out after 300ms", true},
        {"bomb", "script exceeded the memory limit of 8MB", true},
        {"buffer", "script exceeded the memory limit of 8MB", true},
        {"string", "script exceeded the memory limit of 8MB", true},
        {"deep", "script exceeded the maximum call-stack depth", false},
    };
    for (const auto& c : cases) {
        // Loops meet a short limit; allocations get time to reach the cap
        // even on a slow, shared machine.
        auto pool = started(script, 8, c.want.find("timed out") != std::string::npos ? 300 : 20000);
        ASSERT_TRUE(pool);
        auto before = pool->call("m", R"({"k":"ok"})", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(before)) << c.kind << ": " << failure(before);
        const int count = std::get<nlohmann::json>(before)["count"];
        EXPECT_EQ(failure(pool->call("m", R"({"k":")" + c.kind + "\"}", "{}")), c.want) << c.kind;
        auto after = pool->call("m", R"({"k":"ok"})", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(after)) << c.kind << ": " << failure(after);
        EXPECT_EQ(std::get<nlohmann::json>(after)["count"], c.recycled ? 1 : count + 2) << c.kind;
    }
}

TEST(JsPool, ASlowMachineDoesNotDelayAnotherWorker) {
    auto pool = started(
        "function transform(r) { if (r.slow) { const end = Date.now() + 600; while (Date.now() < end) {} }"
        " return r; }",
        8, 2000);
    ASSERT_TRUE(pool);
    const auto [a, b] = two_workers();
    auto slow = std::async(std::launch::async, [&, a = a] { return pool->call(a, R"({"slow":true})", "{}"); });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(pool->call(b, "{}", "{}")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(slow.get()));
}

TEST(JsPool, FullQueueAndMissingReplyAnswerWithTheirTexts) {
    auto pool = started(
        "function transform(r) { const end = Date.now() + r.ms; while (Date.now() < end) {} return r; }", 8, 100);
    ASSERT_TRUE(pool);
    // Each call is stopped at 100 ms, so 80 calls on one worker keep it busy
    // beyond the 2100 ms wait: the last ones find the queue full or get no
    // reply in time.
    std::vector<std::future<JsReply>> calls;
    for (int i = 0; i < 80; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return pool->call("busy", R"({"ms":1000})", "{}"); }));
    std::set<std::string> texts;
    for (auto& c : calls) texts.insert(failure(c.get()));
    EXPECT_TRUE(texts.contains("script timed out after 100ms"));
    EXPECT_TRUE(texts.contains("js worker queue full for 2100ms (script too slow for the incoming rate)") ||
                texts.contains("no reply from js worker within 2100 ms (queue wait + script timeout 100ms)"));
    // The busy worker still runs what its callers gave up on: let it end
    // before the next test, and before the process exits under it.
    pool.reset();
    wait_for_threads(0);
    EXPECT_EQ(worker_threads(), 0);
}

TEST(JsOneShot, LoadsOrRunsOnceOnAThreadOfItsOwn) {
    struct Case {
        std::string script;
        std::optional<nlohmann::json> record;
        JsReply want;
    };
    const std::string doubles =
        "function transform(r, ctx) { return r.x === undefined ? null : { x: r.x * 2, m: ctx.m }; }";
    const Case cases[] = {
        {doubles, std::nullopt, NoRecord{}},
        {doubles, nlohmann::json{{"x", 2}}, nlohmann::json{{"x", 4}, {"m", "m1"}}},
        {doubles, nlohmann::json::object(), NoRecord{}},
        {"", std::nullopt, ScriptFailure{"script is empty"}},
        {"function f() {}", std::nullopt,
         ScriptFailure{"script must define a global function `transform(record, ctx)`"}},
        {"while (true) {}", std::nullopt, ScriptFailure{"script timed out after 1000ms"}},
        // Only loaded: a transform that would never end passes.
        {"function transform(r) { while (true) {} }", std::nullopt, NoRecord{}},
        {"function transform(r) { while (true) {} }", nlohmann::json::object(),
         ScriptFailure{"script timed out after 100ms"}},
    };
    for (const auto& c : cases) {
        auto reply = js_oneshot(OneShotRequest{c.script, {8, 100ms}, c.record, {{"m", "m1"}}});
        EXPECT_EQ(reply, c.want) << c.script << " / " << failure(reply);
    }
}

}  // namespace
}  // namespace kelm::sandbox
