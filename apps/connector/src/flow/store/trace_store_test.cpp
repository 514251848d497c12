/*
 * Exercises the trace store against a database file that the fixture opens with a chosen key, rate
 * and runner. Traces go in through write and come back through list and get, while side() runs
 * plain SQL to set up rows or look at what was stored. Without a runner the insert happens inside
 * write, so the row can be checked at once; the in-flight tests collect the tasks and run or drop
 * them by hand.
 */
#include "flow/store/trace_store.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "flow/store/pipeline_store_test_support.hpp"
#include "flow/store/trace_db.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {
namespace {

using namespace testing;
using model::TraceStatus;

TraceEntry step(std::string node, TraceStatus status, std::optional<std::string> message = std::nullopt) {
    return TraceEntry{std::move(node), "map", "out", status, core::Instant{1772352902, 0}, std::move(message)};
}

class TraceStoreTest : public PipelineStoreFixture {};

TEST(TraceSampling, RateAndTheHashOfTheId) {
    // Id 1 falls in bucket 1757 of 10,000, id 2 in bucket 3514, id -1 (read
    // unsigned) in bucket 9859.
    struct Case {
        double rate;
        std::int64_t id;
        bool traced;
    };
    // Rates sit on both sides of a bucket's edge: 0.1757 equals the share of id 1 and leaves it
    // out, 0.1758 takes it in.
    const Case cases[] = {
        {0.0, 1, false}, {-1.0, 1, false},   {std::nan(""), 1, false}, {1.0, 1, true},
        {2.0, 2, true},  {0.1757, 1, false}, {0.1758, 1, true},        {0.2, 1, true},
        {0.2, 2, false}, {0.3515, 2, true},  {0.9859, -1, false},      {0.986, -1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trace_sampled(c.rate, c.id), c.traced) << c.rate << " " << c.id;
        EXPECT_EQ(trace_sampled(c.rate, c.id), c.traced) << "the same decision again";
    }
    EXPECT_FALSE(TraceStore::samples(nullptr, 1));
}

TEST_F(TraceStoreTest, TheRateIsClampedWhenOpened) {
    open(nullptr, 7.5);
    EXPECT_EQ(traces().sample_rate(), 1.0);
    EXPECT_TRUE(TraceStore::samples(store_.get(), 2));
    open(nullptr, -3);
    EXPECT_EQ(traces().sample_rate(), 0.0);
    EXPECT_FALSE(TraceStore::samples(store_.get(), 2));
    // A rate within range is kept: at 0.2, bucket 1757 of id 1 is below 2000 and traced, bucket
    // 3514 of id 2 is not.
    open(nullptr, 0.2);
    EXPECT_TRUE(TraceStore::samples(store_.get(), 1));
    EXPECT_FALSE(TraceStore::samples(store_.get(), 2));
}

TEST_F(TraceStoreTest, WrittenTracesListNewestFirstAndReadBack) {
    secrets::hold_secret_value("test:trace", "s3cr3t-token");
    traces().write(1, "modbus",
                   {step("a", TraceStatus::Ok), step("b", TraceStatus::Fail, "auth s3cr3t-token refused")});
    traces().write(2, "opcua", {});
    // The secret is released before reading, so the *** found later must have been put there on
    // writing.
    secrets::release_secret_value("test:trace");
    // Sets ts from the id, because two writes in quick succession give no dependable order by
    // time.
    side().exec("UPDATE pipeline_traces SET ts = '2026-01-01T00:00:0' || invocation_id || '+00:00'");

    const auto listed = traces().list(10);
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0], (TraceSummary{2, "opcua", "2026-01-01T00:00:02+00:00", 0, TraceStatus::Ok}));
    EXPECT_EQ(listed[1], (TraceSummary{1, "modbus", "2026-01-01T00:00:01+00:00", 2, TraceStatus::Fail}));

    const auto trace = traces().get(1);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->source, "modbus");
    ASSERT_EQ(trace->entries.size(), 2U);
    EXPECT_EQ(trace->entries[1].message, "auth *** refused");
    EXPECT_FALSE(traces().get(3));
    EXPECT_EQ(side().column("SELECT substr(entries_json, 1, 1) FROM pipeline_traces"),
              (std::vector<std::string>{"[", "["}));
}

TEST_F(TraceStoreTest, ALaterWriteUnderTheSameIdReplacesTheRow) {
    traces().write(5, "a", {step("x", TraceStatus::Ok)});
    traces().write(5, "b", {step("x", TraceStatus::Drop), step("y", TraceStatus::Ok)});
    EXPECT_EQ(side().count("pipeline_traces"), 1);
    const auto listed = traces().list(10);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].source, "b");
    EXPECT_EQ(listed[0].entry_count, 2);
    EXPECT_EQ(listed[0].status, TraceStatus::Drop);
}

TEST_F(TraceStoreTest, TheListLimitIsMadeOneToFiveHundred) {
    // Row i is stamped i seconds after midnight, so id 501 at 00:08:21 is the newest and the one
    // that a limit of 0, raised to 1, returns.
    side().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO pipeline_traces SELECT i, 's', printf('2026-01-01T00:%02d:%02d+00:00', i / 60, i % 60), '[]' "
        "FROM n");
    EXPECT_EQ(traces().list(0).size(), 1U);
    EXPECT_EQ(traces().list(0)[0].invocation_id, 501);
    EXPECT_EQ(traces().list(10000).size(), 500U);
}

TEST_F(TraceStoreTest, SealedTracesReadWithTheirKeyAndAsEmptyUnderAnother) {
    open(test_key());
    traces().write(1, "s", {step("a", TraceStatus::Timeout)});
    // The stored text starts with the sealed prefix instead of the [ of plain JSON.
    EXPECT_EQ(side().column("SELECT substr(entries_json, 1, 5) FROM pipeline_traces"),
              std::vector<std::string>{"enc1:"});
    ASSERT_EQ(traces().list(1).at(0).status, TraceStatus::Timeout);

    // The file opened under another key: the row lists with no steps.
    auto other = TraceStore::open(path(), key_from("another master key, long enough"), 1.0);
    ASSERT_TRUE(other);
    LogCapture log(kTraceLog);
    const auto listed = (*other)->list(5);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].entry_count, 0);
    EXPECT_EQ(listed[0].status, TraceStatus::Ok);
    // One row failed to open, which gives one line; list itself still succeeds.
    EXPECT_EQ(log.lines().size(), 1U);
}

TEST_F(TraceStoreTest, AHolderThatFailedByAnExceptionLeavesWritesAndReadsWorking) {
    traces().write(1, "s", {});
    fail_inside_a_holder();
    traces().write(2, "s", {});
    EXPECT_EQ(side().count("pipeline_traces"), 2);
    // list and get return nothing on a poisoned connection, so these checks also need the failure
    // to have left it unpoisoned.
    EXPECT_EQ(traces().list(10).size(), 2u);
    EXPECT_TRUE(traces().get(1));
}

TEST_F(TraceStoreTest, AFailedInsertIsLoggedAndDropped) {
    side().exec("DROP TABLE pipeline_traces");
    LogCapture log(kTraceLog);
    // write returns nothing, so the log is where the failure shows.
    traces().write(1, "s", {});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: trace store insert failed: no such table: pipeline_traces"});
}

TEST_F(TraceStoreTest, HandedOffWritesCountInFlightUntilTheyRun) {
    std::vector<std::function<void()>> pending;
    // The runner refers to the local pending, so nothing may be written to this store once the
    // test body has ended.
    open(nullptr, 1.0, [&](std::function<void()> work) { pending.push_back(std::move(work)); });
    traces().write(1, "s", {});
    traces().write(2, "s", {});
    EXPECT_EQ(traces().in_flight(), 2);
    EXPECT_EQ(side().count("pipeline_traces"), 0);
    pending[0]();
    // The function that ran is still in pending, so the count fell because of the run and not
    // through its destruction.
    EXPECT_EQ(traces().in_flight(), 1);
    pending[1]();
    EXPECT_EQ(traces().in_flight(), 0);
    EXPECT_EQ(side().count("pipeline_traces"), 2);
}

TEST_F(TraceStoreTest, AHandedOffWriteThePoolDropsUnrunStopsCounting) {
    std::vector<std::function<void()>> pending;
    open(nullptr, 1.0, [&](std::function<void()> work) { pending.push_back(std::move(work)); });
    traces().write(1, "s", {});
    ASSERT_EQ(traces().in_flight(), 1);
    // Destroying the function unrun releases its token, which lowers the count without an insert.
    pending.clear();
    EXPECT_EQ(traces().in_flight(), 0);
    EXPECT_EQ(side().count("pipeline_traces"), 0);
}

}  // namespace
}  // namespace kelm::pipeline::store
