#include "sandbox/js_pool.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sandbox/js_oneshot.hpp"
#include "sandbox/js_pool_async.hpp"
#include "sandbox/sandbox_test_support.hpp"

using namespace std::chrono_literals;

namespace kelm::sandbox {
namespace {

using testing::call_and_wait;
using testing::js_worker_threads;
using testing::wait_for_js_workers;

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
    wait_for_js_workers(0);
    const std::string script = "function transform(r) { return r; }";
    auto a = started(script);
    auto b = started(script);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    wait_for_js_workers(4);
    EXPECT_EQ(js_worker_threads(), 4);
    auto other_text = started(script + " ");
    auto other_limit = started(script, 9);
    EXPECT_NE(other_text, a);
    EXPECT_NE(other_limit, a);
    wait_for_js_workers(12);
    EXPECT_EQ(js_worker_threads(), 12);
    other_text.reset();
    other_limit.reset();
    wait_for_js_workers(4);
    EXPECT_EQ(js_worker_threads(), 4);
    // The cache keeps no pool alive.
    a.reset();
    b.reset();
    wait_for_js_workers(0);
    EXPECT_EQ(js_worker_threads(), 0);
}

TEST(JsPool, ZeroLimitsCountAsTheSmallest) {
    auto pool = started("function transform(r) { return r; }", 0, 0);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->memory_limit_mb(), 1u);
    EXPECT_EQ(pool->timeout(), 1ms);
}

// A limit of centuries or "no limit" written as the largest number is held
// to a century: kept in nanoseconds, a longer one would overflow.
TEST(JsPool, HugeTimeLimitsAreHeldToACentury) {
    for (const std::uint64_t ms : {std::uint64_t{10'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
        auto pool = started("function transform(r) { return r; }", 8, ms);
        ASSERT_TRUE(pool) << ms;
        EXPECT_EQ(pool->timeout(), kLongestScriptTimeout) << ms;
        EXPECT_EQ(call_and_wait(*pool, "m-1", R"({"a":1})", "{}").index(), 0u) << ms;
    }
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
        auto reply = call_and_wait(*pool, a, R"({"n":)" + std::to_string(n) + "}", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(reply)) << failure(reply);
        EXPECT_EQ(std::get<nlohmann::json>(reply)["seen"].size(), static_cast<std::size_t>(n));
    }
    // Another worker's sandbox has globals of its own.
    auto other = call_and_wait(*pool, b, R"({"n":9})", "{}");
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
        auto before = call_and_wait(*pool, "m", R"({"k":"ok"})", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(before)) << c.kind << ": " << failure(before);
        const int count = std::get<nlohmann::json>(before)["count"];
        EXPECT_EQ(failure(call_and_wait(*pool, "m", R"({"k":")" + c.kind + "\"}", "{}")), c.want) << c.kind;
        auto after = call_and_wait(*pool, "m", R"({"k":"ok"})", "{}");
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(after)) << c.kind << ": " << failure(after);
        EXPECT_EQ(std::get<nlohmann::json>(after)["count"], c.recycled ? 1 : count + 2) << c.kind;
    }
}

TEST(JsPool, ASlowMachineDoesNotDelayAnotherWorker) {
    auto pool = started(
        "function transform(r) { if (r.slow) { const end = Date.now() + 4000; while (Date.now() < end) {} }"
        " return r; }",
        8, 10000);
    ASSERT_TRUE(pool);
    const auto [a, b] = two_workers();
    // Both sandboxes are built first, so the timed call measures only the wait.
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(call_and_wait(*pool, a, "{}", "{}")));
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(call_and_wait(*pool, b, "{}", "{}")));
    auto slow = std::async(std::launch::async, [&, a = a] { return call_and_wait(*pool, a, R"({"slow":true})", "{}"); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(call_and_wait(*pool, b, "{}", "{}")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // b answered while a's script still ran.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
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
        calls.push_back(std::async(std::launch::async, [&] { return call_and_wait(*pool, "busy", R"({"ms":1000})", "{}"); }));
    std::set<std::string> texts;
    for (auto& c : calls) texts.insert(failure(c.get()));
    EXPECT_TRUE(texts.contains("script timed out after 100ms"));
    EXPECT_TRUE(texts.contains("js worker queue full for 2100ms (script too slow for the incoming rate)") ||
                texts.contains("no reply from js worker within 2100 ms (queue wait + script timeout 100ms)"));
    // The busy worker still runs what its callers gave up on: let it end
    // before the next test, and before the process exits under it.
    pool.reset();
    wait_for_js_workers(0);
    EXPECT_EQ(js_worker_threads(), 0);
}

namespace asio = boost::asio;

// The event loop's thread never runs or waits for a script: a timer on the
// same loop fires while two slow scripts run, and both answers come back on
// the loop's own thread.
TEST(JsPoolAsync, TheLoopRunsOnWhileScriptsRunAndAnswersComeBackOnIt) {
    auto pool = started(
        "function transform(r) { const end = Date.now() + 300; while (Date.now() < end) {} return { n: r.n }; }", 8,
        5000);
    ASSERT_TRUE(pool);
    const auto [a, b] = two_workers();
    asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    std::vector<int> answers;
    bool answered_on_loop = true;
    auto call = [&](std::string machine, int n) -> asio::awaitable<void> {
        auto reply =
            co_await async_call(*pool, machine, R"({"n":)" + std::to_string(n) + "}", "{}", asio::use_awaitable);
        answered_on_loop = answered_on_loop && std::this_thread::get_id() == loop_thread;
        answers.push_back(
            std::holds_alternative<nlohmann::json>(reply) ? std::get<nlohmann::json>(reply)["n"].get<int>() : -1);
    };
    asio::co_spawn(io, call(a, 1), asio::detached);
    asio::co_spawn(io, call(b, 2), asio::detached);
    std::optional<std::size_t> answers_at_tick;
    asio::steady_timer tick(io, 50ms);
    tick.async_wait([&](boost::system::error_code) { answers_at_tick = answers.size(); });
    io.run();
    EXPECT_EQ(answers_at_tick, 0u);
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<int>{1, 2}));
    EXPECT_TRUE(answered_on_loop);
}

// A caller that goes away (its step cancelled) is answered at once, and the
// job it left in the queue is never run.
TEST(JsPoolAsync, ACancelledCallAnswersAtOnceAndItsJobIsSkipped) {
    auto pool = started(
        "let runs = 0; function transform(r) { runs += 1;"
        " if (r.slow) { const end = Date.now() + 400; while (Date.now() < end) {} } return { runs }; }",
        8, 5000);
    ASSERT_TRUE(pool);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::vector<std::string> replies;
    auto call = [&](std::string record) -> asio::awaitable<void> {
        auto reply = co_await async_call(*pool, "m", std::move(record), "{}", asio::use_awaitable);
        replies.push_back(std::holds_alternative<nlohmann::json>(reply) ? std::get<nlohmann::json>(reply).dump()
                                                                        : failure(reply));
    };
    asio::co_spawn(io, call(R"({"slow":true})"), asio::detached);
    // Queued behind the slow record on the same worker.
    asio::co_spawn(io, call("{}"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer later(io, 100ms);
    later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_EQ(replies, (std::vector<std::string>{std::string(js_call_cancelled), R"({"runs":1})"}));
    // The skipped job left no trace in the worker's globals.
    const auto next = call_and_wait(*pool, "m", "{}", "{}");
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(next)) << failure(next);
    EXPECT_EQ(std::get<nlohmann::json>(next)["runs"], 2);
}

// A loop destroyed while its call waits behind a slow script (a shutdown
// whose drain ran out, a test that ends): the call is answered as the loop
// goes, its job is skipped, and the worker never touches the loop again.
TEST(JsPoolAsync, ALoopDestroyedUnderAPendingCallIsNeverAnsweredInto) {
    auto pool = started(
        "let runs = 0; function transform(r) { runs += 1;"
        " if (r.slow) { const end = Date.now() + 600; while (Date.now() < end) {} } return { runs }; }",
        8, 5000);
    ASSERT_TRUE(pool);
    std::promise<JsReply> slow_reply;
    pool->call_async("m", R"({"slow":true})", "{}", [&](JsReply r) { slow_reply.set_value(std::move(r)); });
    bool resumed = false;
    {
        // On the heap, where a late answer would be a use after free.
        auto io = std::make_unique<asio::io_context>();
        asio::co_spawn(
            *io,
            [&]() -> asio::awaitable<void> {
                co_await async_call(*pool, "m", "{}", "{}", asio::use_awaitable);
                resumed = true;
            },
            asio::detached);
        // Runs the task up to its wait for the worker, queued behind the
        // slow record.
        io->poll();
        io.reset();
    }
    EXPECT_FALSE(resumed);
    const auto slow = slow_reply.get_future().get();
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(slow)) << failure(slow);
    const auto next = call_and_wait(*pool, "m", "{}", "{}");
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(next)) << failure(next);
    EXPECT_EQ(std::get<nlohmann::json>(next)["runs"], 2);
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
