// The dedupe node as the engine runs it, over a real dedupe.db: the first
// record with a key passes, a later one is dropped once the first settled
// successfully, a failed record leaves its key free, a record meeting a
// claim in flight waits for its outcome, and keys outlive a restart.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "nodes/dedupe/dedupe_node.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "flow/records/records_test_support.hpp"
#include "flow/records/trace_step.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::compile::dedupe_nodes_test {
namespace {

namespace asio = boost::asio;
using executor::CompiledPipeline;
using executor::testing::message_of;
using executor::testing::RunOptions;
using executor::testing::RunResult;
using executor::testing::steps_of;
using executor::testing::verdict_of;
using executor::testing::with_stats;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using Steps = std::vector<std::string>;
using Pipeline = std::shared_ptr<const CompiledPipeline>;
using Store = std::shared_ptr<dedupe_store::DedupeStore>;

class DedupeNodeRun : public ::testing::Test {
protected:
    Store open(secrets::MasterKeyRef key = nullptr) {
        auto store = dedupe_store::open_dedupe_db(where_, std::move(key));
        EXPECT_TRUE(store) << store.error().chain();
        return store ? *store : nullptr;
    }

    // The builders of this build with every dedupe node on `store`.
    NodeBuilders builders(Store store, asio::any_io_executor blocking = {}) {
        auto b = default_node_builders(blocking);
        b.make.dedupe =
            [store, blocking](CheckedParts<nodes::DedupeNodeSpec, nodes::dedupe::PreparedDedupeSettings> p) -> NodePtr {
            return std::make_unique<nodes::dedupe::DedupeNode>(p.spec.id, std::move(p.checked), p.spec.on_missing,
                                                               store, blocking);
        };
        return b;
    }

    // src -> d (dedupe) -> k (filter: fails when metadata.d is 0) -> done
    Pipeline route(Store store, json dedupe = {{"key", "${order}"}}, asio::any_io_executor blocking = {}) {
        auto spec = pipeline("src",
                             {node("pass", "src"), node("dedupe", "d", dedupe),
                              node("filter", "k", {{"when", "metadata.n / metadata.d >= 0"}}), node("pass", "done")},
                             {edge("src", "d"), edge("d", "k"), edge("k", "done")});
        auto built = build_pipeline(std::move(spec), {}, builders(std::move(store), blocking));
        EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
        if (!built) return nullptr;
        (*built)->nodes["d"].node->attach(handle_);
        return Pipeline(std::move(*built));
    }

    static json order(const std::string& id, int divisor = 1) { return {{"order", id}, {"n", 1}, {"d", divisor}}; }

    RunResult run(const Pipeline& p, json record, std::uint64_t deadline_ms = 30000) {
        RunOptions options;
        options.limits.total_deadline_ms = deadline_ms;
        return executor::testing::run_record(p, std::move(record), with_stats(), options);
    }

    std::vector<std::pair<std::string, std::int64_t>> rows() {
        auto c = db::Connection::open((where_ / "dedupe.db").string(), "");
        EXPECT_TRUE(c);
        auto lock = (*c)->lock().value();
        auto s = lock.prepare("SELECT key, expires_at FROM seen ORDER BY key").value();
        std::vector<std::pair<std::string, std::int64_t>> out;
        while (s.step().value_or(false)) out.emplace_back(s.text(0), s.int64(1));
        return out;
    }

    secrets::testing::TempDir dir_;
    // Where dedupe.db is.
    std::filesystem::path where_ = dir_.path();
    std::shared_ptr<records::testing::HandleDouble> handle_ = std::make_shared<records::testing::HandleDouble>();
};

TEST_F(DedupeNodeRun, TheSecondRecordWithAKeyIsDroppedOnceTheFirstSucceeded) {
    const auto p = route(open());
    const auto before = core::Instant::now().unix_millis();
    const auto first = run(p, order("A-1"));
    EXPECT_EQ(steps_of(first.trace), (Steps{"src:out:ok", "d:out:ok", "k:out:ok", "done:out:ok"}));
    EXPECT_EQ(message_of(first, "d"), std::nullopt);
    EXPECT_EQ(verdict_of(first), "done");
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "A-1");
    // The default time to live: seven days from the record's settling.
    EXPECT_GE(stored[0].second, before + 604'800'000);
    EXPECT_LE(stored[0].second, core::Instant::now().unix_millis() + 604'800'000);

    const auto second = run(p, order("A-1"));
    EXPECT_EQ(steps_of(second.trace), (Steps{"src:out:ok", "d:out:drop"}));
    EXPECT_EQ(message_of(second, "d"), "duplicate: key 'A-1' was already processed");
    EXPECT_EQ(verdict_of(second), "done");
    EXPECT_EQ(handle_->duplicates, 1u);

    EXPECT_EQ(steps_of(run(p, order("B-2")).trace).back(), "done:out:ok");
}

// Two copies of one key inside one record (a map over lines naming one sku
// twice): the second is the duplicate; it must not wait on its own record's
// claim, which settles only with it.
TEST_F(DedupeNodeRun, AKeyTwiceInOneRecordPassesOnceAndTheRecordSettles) {
    auto spec = pipeline("src",
                         {node("pass", "src"), node("map", "m", {{"over", "lines"}, {"max", 10}}),
                          node("dedupe", "d", {{"key", "${sku}"}}), node("pass", "done")},
                         {edge("src", "m"), edge("m", "d"), edge("d", "done")});
    auto built = build_pipeline(std::move(spec), {}, builders(open()));
    ASSERT_TRUE(built) << built.error().fmt();
    (*built)->nodes["d"].node->attach(handle_);
    const Pipeline p(std::move(*built));
    const auto lines = [](std::initializer_list<const char*> skus) {
        json out = json::array();
        for (const char* sku : skus) out.push_back({{"sku", sku}});
        return json{{"lines", out}};
    };
    const struct {
        const char* name;
        json record;
        std::size_t passed;
        std::vector<std::string> keys;
    } cases[] = {
        {"one line", lines({"A"}), 1, {"A"}},
        {"the same sku twice", lines({"B", "B"}), 1, {"A", "B"}},
        {"the same sku around another", lines({"C", "D", "C"}), 2, {"A", "B", "C", "D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(p, c.record, 2000);
        EXPECT_EQ(verdict_of(r), "done");
        const auto steps = steps_of(r.trace);
        EXPECT_EQ(static_cast<std::size_t>(std::count(steps.begin(), steps.end(), "done:out:ok")), c.passed);
        std::vector<std::string> keys;
        for (const auto& [key, expires] : rows()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(DedupeNodeRun, AFailedRecordLeavesItsKeyFree) {
    auto store = open();
    const auto p = route(store);
    const auto failed = run(p, order("A-1", 0));
    EXPECT_EQ(verdict_of(failed), "failed: k: division by zero");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(store->claims_in_flight(), 0u);
    const auto retried = run(p, order("A-1"));
    EXPECT_EQ(steps_of(retried.trace).back(), "done:out:ok");
    EXPECT_EQ(rows().size(), 1u);
}

// The dedupe branch meets a sibling at a join. Whether or not the record came
// with an acknowledgement, its key is remembered only when the whole record
// succeeded: a sibling failing before the join (the fork is aborted) or a
// step failing after it (the dedupe branch's arrival is not the first) leaves
// it free.
TEST_F(DedupeNodeRun, AKeyIsRememberedOnlyWhenTheWholeRecordSucceeded) {
    const struct {
        const char* name;
        int after_join;  // 0: the step after the join fails
        int sibling;     // 0: the sibling branch fails
        bool remembered;
    } cases[] = {
        {"the sibling fails", 1, 0, false},
        {"a step after the join fails", 0, 1, false},
        {"the record succeeds", 1, 1, true},
    };
    for (const bool with_ack : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, with_ack ? "with an acknowledgement" : "without one"));
            const std::filesystem::path dir = where_ / fmt::format("{}-{}-{}", c.after_join, c.sibling, with_ack);
            std::filesystem::create_directories(dir);
            auto opened = dedupe_store::open_dedupe_db(dir, nullptr);
            ASSERT_TRUE(opened);
            const Store store = *opened;
            auto spec =
                pipeline("src",
                         {node("pass", "src"), node("dedupe", "d", {{"key", "${order}"}}),
                          node("filter", "x", {{"when", "metadata.n / metadata.z >= 0"}}),
                          node("join", "j", {{"into", "parts"}}),
                          node("filter", "k", {{"when", "metadata.n / metadata.d >= 0"}}), node("pass", "done")},
                         {edge("src", "j"), edge("src", "d"), edge("src", "x"), edge("d", "j"), edge("x", "j"),
                          edge("j", "k"), edge("k", "done")});
            auto built = build_pipeline(std::move(spec), {}, builders(store));
            ASSERT_TRUE(built) << built.error().fmt();
            const Pipeline p(std::move(*built));
            RunOptions options;
            options.with_ack = with_ack;
            options.limits.total_deadline_ms = 30000;
            executor::testing::run_record(p, {{"order", "A-1"}, {"n", 1}, {"d", c.after_join}, {"z", c.sibling}},
                                          with_stats(), options);
            EXPECT_EQ(store->claims_in_flight(), 0u);
            auto held = store->lock();
            ASSERT_TRUE(held);
            const auto seen = held->is_seen("d", "A-1", 0);
            ASSERT_TRUE(seen);
            EXPECT_EQ(*seen, c.remembered);
        }
    }
}

TEST_F(DedupeNodeRun, KeysOutliveARestartOfTheStore) {
    {
        asio::thread_pool pool(2);
        const auto p = route(open(), {{"key", "${order}"}}, pool.get_executor());
        EXPECT_EQ(verdict_of(run(p, order("A-1"))), "done");
        // The commit runs on the pool once the record settled.
        pool.join();
    }
    // Only committed keys remain; the nodes of a new start read them.
    asio::thread_pool pool(2);
    const auto p = route(open(), {{"key", "${order}"}}, pool.get_executor());
    EXPECT_EQ(message_of(run(p, order("A-1")), "d"), "duplicate: key 'A-1' was already processed");
    pool.join();
}

TEST_F(DedupeNodeRun, AnExpiredKeyIsNewBeforeItsRowIsPurged) {
    auto store = open();
    const auto now = core::Instant::now().unix_millis();
    // A commit of the last minute's purge leaves the expired row in place.
    ASSERT_TRUE(store->commit("d", "recent", now, now + 1000));
    ASSERT_TRUE(store->commit("d", "A-1", now, now - 1));
    const auto p = route(store);
    EXPECT_EQ(steps_of(run(p, order("A-1")).trace).back(), "done:out:ok");
}

TEST_F(DedupeNodeRun, ScopesAndTheirDefault) {
    auto store = open();
    const auto shared = route(store, {{"key", "${order}"}, {"scope", " orders "}});
    EXPECT_EQ(verdict_of(run(shared, order("A-1"))), "done");
    const auto blank = route(store, {{"key", "${order}"}, {"scope", "   "}});
    // A blank scope is the node id: the key is new there.
    EXPECT_EQ(steps_of(run(blank, order("A-1")).trace).back(), "done:out:ok");
    EXPECT_EQ(message_of(run(shared, order("A-1")), "d"), "duplicate: key 'A-1' was already processed");
    auto c = db::Connection::open((where_ / "dedupe.db").string(), "");
    auto lock = (*c)->lock().value();
    auto s = lock.prepare("SELECT scope FROM seen ORDER BY scope").value();
    std::vector<std::string> scopes;
    while (s.step().value_or(false)) scopes.push_back(s.text(0));
    EXPECT_EQ(scopes, (Steps{"d", "orders"}));
}

TEST_F(DedupeNodeRun, StoredKeyForms) {
    const std::string long_key(300, 'x');
    {
        const auto p = route(open());
        run(p, order("A-1"));
        run(p, order(long_key));
        const auto stored = rows();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].first, "A-1");
        EXPECT_EQ(stored[1].first.substr(0, 7), "sha256:");
        EXPECT_EQ(stored[1].first.size(), 7u + 64u);
        // The drop message shows the first 120 characters of the key.
        EXPECT_EQ(message_of(run(p, order(long_key)), "d"),
                  "duplicate: key '" + std::string(120, 'x') + "…' was already processed");
    }
    // With a master key the table holds keyed digests only.
    secrets::testing::TempDir keyed_dir;
    where_ = keyed_dir.path();
    const auto p = route(open(secrets::testing::test_key()));
    run(p, order("A-1"));
    EXPECT_EQ(message_of(run(p, order("A-1")), "d"), "duplicate: key 'A-1' was already processed");
    run(p, order(long_key));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& [key, expires] : stored) EXPECT_EQ(key.substr(0, 3), "h1:") << key;
}

TEST_F(DedupeNodeRun, RecordsWithoutAKey) {
    const struct {
        const char* on_missing;
        json record;
        Steps steps;
        std::string message;
        std::string verdict;
    } cases[] = {
        {"fail",
         {{"n", 1}, {"d", 1}},
         {"src:out:ok", "d:out:fail"},
         "dedupe key: `${order}` is missing or not a scalar in the record",
         "failed: d: dedupe key: `${order}` is missing or not a scalar in the record"},
        {"fail",
         {{"order", {1}}, {"n", 1}, {"d", 1}},
         {"src:out:ok", "d:out:fail"},
         "dedupe key: `${order}` is missing or not a scalar in the record",
         "failed: d: dedupe key: `${order}` is missing or not a scalar in the record"},
        {"pass",
         {{"n", 1}, {"d", 1}},
         {"src:out:ok", "d:out:ok", "k:out:ok", "done:out:ok"},
         "dedupe key: `${order}` is missing or not a scalar in the record; passed without deduplication",
         "done"},
    };
    for (const auto& c : cases) {
        const auto p = route(open(), {{"key", "${order}"}, {"on_missing", c.on_missing}});
        const auto r = run(p, c.record);
        EXPECT_EQ(steps_of(r.trace), c.steps) << c.on_missing;
        EXPECT_EQ(message_of(r, "d"), c.message) << c.on_missing;
        EXPECT_EQ(verdict_of(r), c.verdict) << c.on_missing;
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(DedupeNodeRun, AStoreErrorAsksForARetry) {
    auto store = open();
    const auto p = route(store);
    {
        auto c = db::Connection::open((where_ / "dedupe.db").string(), "");
        ASSERT_TRUE((*c)->lock().value().exec("DROP TABLE seen"));
    }
    const auto r = run(p, order("A-1"));
    EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "d:out:fail"}));
    EXPECT_EQ(message_of(r, "d"), "dedupe store error: no such table: seen");
    EXPECT_EQ(verdict_of(r), "retry: d: dedupe store error: no such table: seen");
}

TEST_F(DedupeNodeRun, ADryRunReportsWithoutClaimingOrCommitting) {
    auto store = open();
    const auto p = route(store);
    EXPECT_EQ(verdict_of(run(p, order("A-1"))), "done");
    for (const auto& [key, seen] : {std::pair{"A-1", true}, std::pair{"B-2", false}}) {
        records::TestRecorder recorder;
        RunOptions options;
        options.recorder = &recorder;
        const auto r = executor::testing::run_record(p, order(key), with_stats(), options);
        EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "d:out:ok", "k:out:ok", "done:out:ok"})) << key;
        EXPECT_EQ(message_of(r, "d"), std::nullopt);
        const auto effects = recorder.sink_effects();
        ASSERT_EQ(effects.size(), 1u) << key;
        EXPECT_EQ(effects[0].node_id, "d");
        EXPECT_EQ(effects[0].sink, "dedupe");
        EXPECT_EQ(effects[0].record,
                  (json{{"already_seen", seen},
                        {"key", key},
                        {"scope", "d"},
                        {"note", "a dry run never claims, commits or drops: the record continues"}}));
    }
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(store->claims_in_flight(), 0u);
}

// Two records with the same key on one event loop: the first holds its
// claim while a slow step after the dedupe node runs; the second arrives
// meanwhile and waits for the first one's outcome. The second starts once
// the first is held at that step, and a test can hold the first there until
// the second has ended, so neither order hangs on a busy machine's clock.
class DedupeClaimWait : public DedupeNodeRun {
protected:
    // src -> d -> gate (holds the record `hold`, or until let go, then
    // passes or fails it by its `fail`; it leaves no trace entry) -> done
    Pipeline gated(Store store, std::chrono::milliseconds hold = std::chrono::milliseconds(40)) {
        executor::testing::PipelineBuilder b;
        b.node("src", executor::testing::pass_on("src"), "pass");
        auto settings = nodes::dedupe::check_dedupe_node({"d", "${order}", {}, {}, {}});
        EXPECT_TRUE(settings);
        b.slot("d").node =
            std::make_unique<nodes::dedupe::DedupeNode>("d", *settings, nodes::dedupe::OnMissing::fail, store);
        b.slot("d").stats = std::make_shared<model::NodeStats>();
        b.node("gate",
               [this, hold](records::Frame f, records::StepContext&) -> asio::awaitable<records::NodeOutcome> {
                   asio::steady_timer timer(co_await asio::this_coro::executor, hold);
                   held_.push_back(&timer);
                   if (second_go_) second_go_->cancel();
                   co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                   std::erase(held_, &timer);
                   if (f.value->value("fail", false))
                       co_return records::outcome::Fail{"downstream failed", std::move(f.trace)};
                   std::vector<records::Frame> out;
                   out.push_back(std::move(f));
                   co_return records::outcome::Continue{std::move(out)};
               });
        b.node("done", executor::testing::pass_on("done"), "pass");
        b.wire("src", "out", {"d"}).wire("d", "out", {"gate"}).wire("gate", "out", {"done"});
        return b.build();
    }

    // One record's run, begun once `go` has fired or been cancelled; when
    // `let_go` is set, what waits at the gate goes on once it has ended.
    // With `part`, the record carries that part of another's acknowledgement
    // and its own verdict is left unset.
    asio::awaitable<void> start(Pipeline p, json value, std::uint64_t deadline_ms, RunResult* result,
                                asio::steady_timer& go, bool let_go, std::optional<core::Ack> part = std::nullopt) {
        co_await go.async_wait(asio::as_tuple(asio::use_awaitable));
        auto frame = records::Frame::make(std::move(value), "modbus", "press-1");
        auto [ack, rx] = core::Ack::create();
        frame.ack = part ? std::move(*part) : std::move(ack);
        records::StepContext ctx;
        ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        ctx.limits.total_deadline_ms = deadline_ms;
        const auto runner = executor::make_invocation_runner(with_stats());
        executor::InvocationJob job{std::move(frame), std::move(p), std::nullopt};
        auto run = runner(std::move(job), ctx);
        result->trace = co_await std::move(run);
        result->verdict = rx.try_get();
        if (let_go)
            for (auto* timer : held_) timer->cancel();
    }

    struct Pair {
        RunResult first;
        RunResult second;
    };

    // Starts the second record once the first is held at the gate;
    // `hold_first` keeps the first there until the second has ended. With
    // `shared`, both records carry parts of that one acknowledgement.
    Pair run_pair(const Pipeline& p, json first, json second, std::uint64_t second_deadline_ms = 30000,
                  bool hold_first = false, const core::Ack* shared = nullptr) {
        asio::io_context io;
        Pair out;
        asio::steady_timer now(io, std::chrono::milliseconds(0));
        // Should the first never reach the gate, the second still starts
        // after a while, so a broken claim fails the test instead of hanging it.
        asio::steady_timer second_go(io, std::chrono::seconds(10));
        second_go_ = &second_go;
        auto part = [shared] { return shared ? std::optional<core::Ack>(shared->add_part()) : std::nullopt; };
        asio::co_spawn(io, start(p, std::move(first), 30000, &out.first, now, false, part()), asio::detached);
        asio::co_spawn(io, start(p, std::move(second), second_deadline_ms, &out.second, second_go, hold_first, part()),
                       asio::detached);
        io.run();
        second_go_ = nullptr;
        return out;
    }

    std::vector<asio::steady_timer*> held_;
    asio::steady_timer* second_go_ = nullptr;
};

TEST_F(DedupeClaimWait, TheWaitingRecordFollowsTheFirstOnesOutcome) {
    const struct {
        const char* name;
        bool first_fails;
        std::string first_verdict;
        Steps second_steps;
        std::optional<std::string> second_message;
    } cases[] = {
        {"the first succeeds: a duplicate",
         false,
         "done",
         {"src:out:ok", "d:out:drop"},
         "duplicate: key 'A-1' was already processed"},
        {"the first fails: the second holds the key",
         true,
         "failed: gate: downstream failed",
         {"src:out:ok", "d:out:ok", "done:out:ok"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto store = dedupe_store::open_memory_dedupe_store().value();
        const auto p = gated(store);
        json first = order("A-1");
        first["fail"] = c.first_fails;
        const auto r = run_pair(p, first, order("A-1"));
        EXPECT_EQ(verdict_of(r.first), c.first_verdict) << c.name;
        EXPECT_EQ(steps_of(r.second.trace), c.second_steps) << c.name;
        EXPECT_EQ(verdict_of(r.second), "done") << c.name;
        EXPECT_EQ(message_of(r.second, "d"), c.second_message) << c.name;
        EXPECT_EQ(store->claims_in_flight(), 0u) << c.name;
    }
}

// A key lives its time from the moment its record has settled: a slow
// downstream shortens it by nothing.
TEST_F(DedupeClaimWait, AKeysTimeToLiveCountsFromTheRecordSettling) {
    auto store = dedupe_store::open_memory_dedupe_store().value();
    const auto p = gated(store, std::chrono::milliseconds(300));
    const auto before = core::Instant::now().unix_millis();
    asio::io_context io;
    asio::steady_timer now(io, std::chrono::milliseconds(0));
    RunResult result;
    asio::co_spawn(io, start(p, order("A-1"), 30000, &result, now, false), asio::detached);
    io.run();
    EXPECT_EQ(verdict_of(result), "done");
    constexpr std::int64_t kWeek = 604'800'000;
    EXPECT_TRUE(store->lock().value().is_seen("d", "A-1", before + kWeek + 250).value());
}

TEST_F(DedupeClaimWait, AWaitingRecordPastItsDeadlineIsAskedToRetry) {
    auto store = dedupe_store::open_memory_dedupe_store().value();
    const auto r = run_pair(gated(store, std::chrono::seconds(30)), order("A-1"), order("A-1"), 30, true);
    EXPECT_EQ(verdict_of(r.first), "done");
    const std::string busy = "key 'A-1': another record with the same key is still being processed; retry later";
    EXPECT_EQ(steps_of(r.second.trace), (Steps{"src:out:ok", "d:out:fail"}));
    EXPECT_EQ(message_of(r.second, "d"), busy);
    EXPECT_EQ(verdict_of(r.second), "retry: d: " + busy);
}

// One message a source hands on as two records (it matched two devices):
// both carry parts of one acknowledgement, each in an invocation of its own.
// The first one's claim settles only with the second's part, so the second
// is the duplicate rather than a record that waits for it until its deadline
// and sends the whole message round again.
TEST_F(DedupeClaimWait, TwoRecordsOfOneMessageWithOneKeyPassOnceAndTheMessageSettles) {
    auto store = dedupe_store::open_memory_dedupe_store().value();
    auto [message, rx] = core::Ack::create();
    const auto r = run_pair(gated(store, std::chrono::seconds(30)), order("A-1"), order("A-1"), 2000, true, &message);
    message.settle(core::AckOutcome::Done);
    EXPECT_EQ(steps_of(r.first.trace), (Steps{"src:out:ok", "d:out:ok", "done:out:ok"}));
    EXPECT_EQ(steps_of(r.second.trace), (Steps{"src:out:ok", "d:out:drop"}));
    const auto verdict = rx.try_get();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);
    EXPECT_TRUE(store->lock().value().is_seen("d", "A-1", core::Instant::now().unix_millis()).value());
    EXPECT_EQ(store->claims_in_flight(), 0u);
}

TEST(DedupeError, Texts) {
    using nodes::dedupe::DedupeError;
    EXPECT_EQ((DedupeError{DedupeError::Kind::in_flight, {}}.text()),
              "another record with the same key is still being processed");
    EXPECT_EQ((DedupeError{DedupeError::Kind::store, "disk I/O error"}.text()), "dedupe store error: disk I/O error");
}

}  // namespace
}  // namespace kelm::pipeline::compile::dedupe_nodes_test
