/*
 * Checks the envelope texts byte for byte and the cutting of batches against a queue held in
 * memory. `Sequence` plays the store's counter for the builders, and `CountingQueue` plays the
 * store for the step functions, noting each seal it is asked for. `BatchingFixture` passes in
 * instants counted from one start time, so waits of seconds or a year need no sleeping. Log lines
 * are captured under the logger name the code uses and compared whole, so their level and wording
 * are part of what is checked.
 */
#include "sinks/push/push_batch.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::sinks::push {
namespace {

using core::test_support::LogCapture;
using std::chrono::seconds;

// The store's sequence: counts up from `next`, failing on the call numbered
// `fail_on` (1-based) when set.
struct Sequence {
    std::uint64_t next = 1;
    int calls = 0;
    std::optional<int> fail_on;
    // The callable points back at this object, which must therefore outlive it. Callables from
    // several `fn()` calls share one count.
    NextSequence fn() {
        return [this]() -> Result<std::uint64_t> {
            // Counted before the failure check, so a failed call shows up in `calls` but uses up
            // no number.
            ++calls;
            if (fail_on && calls == *fail_on) return fail("database is locked");
            return next++;
        };
    }
};

// The 123 ms show whether milliseconds make it into `sentAt`.
const core::Instant kSentAt = core::Instant::from_unix_millis(1714554000123);  // 2024-05-01T09:00:00.123Z

TEST(HmacBatch, RecordTextsWrappedByteForByte) {
    Sequence seq{.next = 7};
    const PendingRecord records[] = {{1, R"({"a":1})"}, {2, R"({"b":2})"}};
    const BatchBuild build = build_hmac_batch("line-1", records, seq.fn());
    ASSERT_TRUE(build.ok);
    ASSERT_EQ(build.envelopes.size(), 1u);
    EXPECT_EQ(build.envelopes[0].kind, PushRowKind::hmac_batch);
    EXPECT_EQ(build.envelopes[0].text, R"({"connector":"line-1","sequence":7,"records":[{"a":1},{"b":2}]})");
    EXPECT_TRUE(build.unsendable.empty());

    // Texts are not parsed or re-spelled; the name is escaped as JSON.
    const PendingRecord odd[] = {{3, R"({ "x" : 1.50 })"}};
    // The counter goes on from the first build, which took 7, so this one carries 8. The spaces
    // and the trailing zero of 1.50 would be lost if the text were parsed and written again.
    EXPECT_EQ(build_hmac_batch("li\"ne\n", odd, seq.fn()).envelopes[0].text,
              "{\"connector\":\"li\\\"ne\\n\",\"sequence\":8,\"records\":[{ \"x\" : 1.50 }]}");
}

TEST(HmacBatch, SequenceFailureKeepsRecordsWaiting) {
    // The very first request fails, which is before any envelope text exists.
    Sequence seq{.fail_on = 1};
    const PendingRecord records[] = {{1, R"({"a":1})"}};
    LogCapture logs("kelm_loom::pusher");
    const BatchBuild build = build_hmac_batch("line-1", records, seq.fn());
    EXPECT_FALSE(build.ok);
    EXPECT_TRUE(build.envelopes.empty());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "error: Failed to allocate batch sequence (database is locked); records stay pending"}));
}

// Gives four readings: the state, two axes and the spindle speed, as there is no load. The whole
// numbers 1200 and 800 and the timestamp without a fraction show how values are spelled on the way
// out.
constexpr const char* kTwoAxes =
    R"({"axes":[{"name":"X","position":1200,"unit":"mm"},{"name":"Z","position":-3.5,"unit":"mm"}],)"
    R"("machine":{"id":"m-1","name":"Mill"},"metadata":{"t":1},"quality":"good","source":"s",)"
    R"("spindle":{"speed":800},"status":{"state":"running"},"timestamp":"2024-05-01T08:00:00Z"})";

TEST(KelmdeskBatch, ReadingsOfOneRecordExactly) {
    Sequence seq;
    const PendingRecord records[] = {{1, kTwoAxes}};
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    ASSERT_TRUE(build.ok);
    ASSERT_EQ(build.envelopes.size(), 1u);
    EXPECT_EQ(build.envelopes[0].kind, PushRowKind::kelmdesk_batch);
    const std::string ts = R"("timestamp":"2024-05-01T08:00:00.000Z")";
    // Compared as one text, which fixes the key order, the missing unit of `status.state` and the
    // forms 1200.0 and `.000Z`. The machine name, source and metadata of the record must not turn
    // up.
    EXPECT_EQ(build.envelopes[0].text, R"({"metadata":{"sentAt":"2024-05-01T09:00:00.123Z"},"readings":[)"
                                       R"({"assetCode":"m-1","parameter":"status.state","quality":"good",)" +
                                           ts +
                                           R"(,"value":"running"},)"
                                           R"({"assetCode":"m-1","parameter":"axis.X.position","quality":"good",)" +
                                           ts +
                                           R"(,"unit":"mm","value":1200.0},)"
                                           R"({"assetCode":"m-1","parameter":"axis.Z.position","quality":"good",)" +
                                           ts +
                                           R"(,"unit":"mm","value":-3.5},)"
                                           R"({"assetCode":"m-1","parameter":"spindle.speed","quality":"good",)" +
                                           ts + R"(,"unit":"rpm","value":800.0}],"sequence":1})");
}

TEST(KelmdeskBatch, ParametersQualitiesAndUnits) {
    // The first record has no quality of its own, so only the value named in `valueQuality`
    // carries one. In the second, "uncertain" holds for all but the alarm code, which has its own
    // "good".
    const struct {
        const char* record;
        std::vector<std::string> expected;  // name|unit|value|quality
    } cases[] = {
        {R"({"machine":{"id":"m"},"source":"s","status":{"state":"idle"},"timestamp":"2024-05-01T08:00:00Z",)"
         R"("valueQuality":{"status.state":"bad"},"spindle":{"speed":1,"load":0.5}})",
         {"status.state||idle|bad", "spindle.speed|rpm|1|", "spindle.load||0.5|"}},
        {R"({"machine":{"id":"m"},"source":"s","quality":"uncertain","timestamp":"2024-05-01T08:00:00Z",)"
         R"("status":{"state":"alarm","alarmCode":"E7","alarmMessage":"door"},)"
         R"("valueQuality":{"status.alarmCode":"good"}})",
         {"status.state||alarm|uncertain", "status.alarmCode||E7|good", "status.alarmMessage||door|uncertain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        auto record = core::decode_record_json(c.record);
        // Must be an assertion that ends the test, since the record is dereferenced right after.
        ASSERT_TRUE(record) << record.error().message;
        std::vector<std::string> got;
        for (const auto& p : expand_parameters(*record)) {
            // `fmt` prints the double 1.0 as "1", so the expected values here differ from the 1.0
            // an envelope would hold.
            const std::string value = std::holds_alternative<std::string>(p.value)
                                          ? std::get<std::string>(p.value)
                                          : fmt::format("{}", std::get<double>(p.value));
            got.push_back(p.name + "|" + p.unit + "|" + value + "|" +
                          (p.quality ? std::string(core::data_quality_as_str(*p.quality)) : ""));
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Smallest record that decodes, giving the one reading `status.state`. Doubled braces are literal
// ones for `fmt`; the second slot takes the metadata with its own comma, or nothing.
std::string record_text(std::string_view id, bool backfill) {
    return fmt::format(R"({{"machine":{{"id":"{}"}},{}"source":"s","status":{{"state":"idle"}},)"
                       R"("timestamp":"2024-05-01T08:00:00Z"}})",
                       id, backfill ? R"("metadata":{"backfill":true},)" : "");
}

TEST(KelmdeskBatch, BackfilledRecordsGetTheirOwnLaterEnvelope) {
    Sequence seq{.next = 4};
    // `PendingRecord` holds a view of the text, so these strings have to stay alive until the
    // build is done.
    const std::string a = record_text("a", false), b = record_text("b", true), c = record_text("c", false);
    const PendingRecord records[] = {{1, a}, {2, b}, {3, c}};
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    ASSERT_TRUE(build.ok);
    ASSERT_EQ(build.envelopes.size(), 2u);
    const std::string& live = build.envelopes[0].text;
    const std::string& replay = build.envelopes[1].text;
    // Starting with `metadata` means that a live envelope has no `backfill` key at all, rather
    // than one set to false.
    EXPECT_TRUE(live.starts_with(R"({"metadata":)")) << live;
    EXPECT_TRUE(live.ends_with(R"("sequence":4})"));
    EXPECT_NE(live.find(R"("assetCode":"a")"), std::string::npos);
    // Records keep their order within a group, though "b" stood between these two.
    EXPECT_LT(live.find(R"("assetCode":"a")"), live.find(R"("assetCode":"c")"));
    EXPECT_EQ(live.find(R"("assetCode":"b")"), std::string::npos);
    EXPECT_TRUE(replay.starts_with(R"({"backfill":true,"metadata":)")) << replay;
    EXPECT_TRUE(replay.ends_with(R"("sequence":5})"));
    EXPECT_NE(replay.find(R"("assetCode":"b")"), std::string::npos);
}

TEST(KelmdeskBatch, RecordsThatCannotBeSentGoToTheDeadLetters) {
    Sequence seq;
    // Records 1 and 3 are not JSON; 2 and 4 are JSON but lack what a machine record needs.
    const PendingRecord records[] = {{1, "not json"}, {2, R"({"a":1})"}, {3, "[1,"}, {4, R"({"b":2})"}};
    LogCapture logs("kelm_loom::pusher");
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    ASSERT_TRUE(build.ok);
    EXPECT_TRUE(build.envelopes.empty());
    EXPECT_EQ(seq.calls, 0) << "no sequence number is spent on an empty batch";
    ASSERT_GE(build.unsendable.size(), 2u);
    // Groups follow the first appearance of their reasons, so record 1 with its parse error leads
    // and record 2 with its failed expansion is next.
    EXPECT_EQ(build.unsendable[0].ids, (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(build.unsendable[0].reason.starts_with("kelmdesk batch: record is not valid JSON: "))
        << build.unsendable[0].reason;
    EXPECT_EQ(build.unsendable[1].ids, (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(build.unsendable[1].reason.starts_with("kelmdesk batch: record failed parameter expansion: "))
        << build.unsendable[1].reason;
    // How many groups there are depends on the error details in the reasons, so the ids are added
    // up: each of the four records must have ended up in one.
    std::size_t ids = 0;
    for (const auto& group : build.unsendable) ids += group.ids.size();
    EXPECT_EQ(ids, 4u);
    // Parse failures share one line with their count, while each failed expansion has its own. The
    // parse line comes first whatever the order of the records.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: kelmdesk batch: 2 unparseable record(s) dropped",
                                                      "warning: kelmdesk batch: record failed parameter expansion",
                                                      "warning: kelmdesk batch: record failed parameter expansion"}));
}

TEST(KelmdeskBatch, RecordsWithDeepMetadataAreSentInTheirGroup) {
    // 200 nested objects, deeper than the reader for outside JSON allows. The builder must parse
    // stored text with the other reader, or both records would land among the unsendable.
    std::string doc = "1";
    for (int i = 0; i < 200; ++i) doc = R"({"d":)" + doc + "}";
    const auto deep = [&](std::string_view id, bool backfill) {
        // The flag stands beside the deep document, directly under `metadata`, which is where the
        // builder looks for it.
        return fmt::format(R"({{"machine":{{"id":"{}"}},"metadata":{{{}"doc":{}}},"source":"s",)"
                           R"("status":{{"state":"idle"}},"timestamp":"2024-05-01T08:00:00Z"}})",
                           id, backfill ? R"("backfill":true,)" : "", doc);
    };
    Sequence seq;
    const std::string a = deep("a", false), b = deep("b", true);
    const PendingRecord records[] = {{1, a}, {2, b}};
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    ASSERT_TRUE(build.ok);
    EXPECT_TRUE(build.unsendable.empty());
    ASSERT_EQ(build.envelopes.size(), 2u);
    EXPECT_NE(build.envelopes[0].text.find(R"("assetCode":"a","parameter":"status.state")"), std::string::npos);
    EXPECT_TRUE(build.envelopes[1].text.starts_with(R"({"backfill":true,)"));
    EXPECT_NE(build.envelopes[1].text.find(R"("assetCode":"b","parameter":"status.state")"), std::string::npos);
}

TEST(KelmdeskBatch, SequenceFailureOfTheSecondGroupStoresNothing) {
    // The live group gets number 1 and its envelope is built; the backfilled group then fails on
    // the second call.
    Sequence seq{.fail_on = 2};
    const std::string a = record_text("a", false), b = record_text("b", true);
    const PendingRecord records[] = {{1, a}, {2, b}, {3, "bad"}};
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    EXPECT_FALSE(build.ok);
    EXPECT_TRUE(build.envelopes.empty());
    // Record 3 was already marked unsendable when the failure came. It has to be dropped from the
    // build as well, or it would leave the queue in a seal that stores nothing else.
    EXPECT_TRUE(build.unsendable.empty());
}

TEST(KelmdeskBatch, NonFiniteValuesAreNull) {
    Sequence seq;
    // A null position decodes to a number that JSON cannot express. The empty unit and the missing
    // quality leave their keys out, so `timestamp` directly follows `parameter` in the expected
    // text.
    const PendingRecord records[] = {
        {1, R"({"axes":[{"name":"X","position":null,"unit":""}],"machine":{"id":"m"},"source":"s",)"
            R"("status":{"state":"idle"},"timestamp":"2024-05-01T08:00:00Z"})"}};
    const BatchBuild build = build_kelmdesk_batch(records, seq.fn(), kSentAt);
    ASSERT_EQ(build.envelopes.size(), 1u);
    EXPECT_NE(build.envelopes[0].text.find(R"("parameter":"axis.X.position","timestamp":"2024-05-01T08:00:00.000Z",)"
                                           R"("value":null})"),
              std::string::npos)
        << build.envelopes[0].text;
}

TEST(BatchSettings, FormatAndWhenBatchingRuns) {
    // Capitals and a trailing space are enough to miss the word, and both then give `hmac` without
    // an error.
    const struct {
        std::optional<std::string> format;
        BatchFormat expected;
    } formats[] = {{std::nullopt, BatchFormat::hmac},
                   {"hmac", BatchFormat::hmac},
                   {"kelmdesk", BatchFormat::kelmdesk},
                   {"Kelmdesk", BatchFormat::hmac},
                   {"kelmdesk ", BatchFormat::hmac}};
    for (const auto& f : formats)
        EXPECT_EQ(batch_format(BatchPushConfig{.enabled = true, .format = f.format}), f.expected);

    // The section, its switch and the durable queue are all needed; each line after this one takes
    // one of them away.
    EXPECT_TRUE(batching_in_effect(BatchPushConfig{.enabled = true}, true));
    EXPECT_FALSE(batching_in_effect(BatchPushConfig{.enabled = true}, false));
    EXPECT_FALSE(batching_in_effect(BatchPushConfig{.enabled = false}, true));
    EXPECT_FALSE(batching_in_effect(std::nullopt, true));
}

// ---- When a batch is cut ----

class CountingQueue : public BatchQueueOps {
public:
    // Signed like the real count, so that a test can set it below 0.
    std::int64_t pending = 0;
    std::optional<std::string> seal_error;
    std::optional<std::string> release_error;
    // One entry per request as "format limit connector", written before the error check, so failed
    // seals are listed too.
    std::vector<std::string> seals;
    int sealed_signals = 0;

    std::int64_t pending_records() const override { return pending; }
    Result<SealOutcome> seal_batch(BatchFormat format, std::uint64_t max_records, std::string connector_name) override {
        seals.push_back(fmt::format("{} {} {}", format == BatchFormat::kelmdesk ? "kelmdesk" : "hmac", max_records,
                                    connector_name));
        if (seal_error) return fail(*seal_error);
        // Takes no more than the limit: 250 waiting with a limit of 100 go as 100, 100 and 50.
        const auto taken = std::min<std::int64_t>(pending, static_cast<std::int64_t>(max_records));
        pending -= taken;
        return SealOutcome{static_cast<std::uint64_t>(taken), taken > 0 ? 1u : 0u};
    }
    void batch_sealed() override { ++sealed_signals; }
    Result<std::uint64_t> release_pending() override {
        // A failed release leaves `pending` as it was, as if the transaction had been rolled back.
        if (release_error) return fail(*release_error);
        const auto released = static_cast<std::uint64_t>(pending);
        pending = 0;
        return released;
    }
};

struct BatchingFixture : ::testing::Test {
    CountingQueue queue;
    // Lives across the passes of a test, as the writer's own instant does.
    std::optional<SteadyTime> first;
    SteadyTime t0 = std::chrono::steady_clock::now();
    // The other settings keep their defaults, which the tests below see as `hmac`, 100 records and
    // 5 seconds.
    std::optional<BatchPushConfig> batch = BatchPushConfig{.enabled = true};
    void pass(seconds at, bool force = false) { run_batching_step(queue, batch, "line-1", first, force, t0 + at); }
};

TEST_F(BatchingFixture, SmallBatchWaitsForTheInterval) {
    queue.pending = 3;
    pass(seconds(0));
    // The first pass merely notes the time; 3 records are below the limit and have waited 0 s.
    EXPECT_EQ(first, t0);
    pass(seconds(4));
    EXPECT_TRUE(queue.seals.empty());
    LogCapture logs("kelm_loom::pusher");
    // The wait is over at exactly 5 s, since a batch is held only while less than the interval has
    // passed.
    pass(seconds(5));
    EXPECT_EQ(queue.seals, (std::vector<std::string>{"hmac 100 line-1"}));
    EXPECT_EQ(queue.pending, 0);
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(queue.sealed_signals, 1);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"debug: sealed batch: 3 record(s) \u2192 1 envelope(s)"}));
}

// An interval meant as "cut by size only" must not wrap into none at all.
TEST_F(BatchingFixture, HugeIntervalsAreHeldNotWrapped) {
    // A signed 64-bit count of nanoseconds ends at about 9'223'372'036.85 s, so each of these
    // would overflow if simply multiplied out.
    for (const std::uint64_t secs :
         {std::uint64_t{9'223'372'037}, std::uint64_t{10'000'000'000}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        SCOPED_TRACE(secs);
        batch->flush_interval_secs = secs;
        queue.pending = 3;
        first.reset();
        queue.seals.clear();
        pass(seconds(0));
        // A year later the 3 records must still wait; a wrapped interval would have turned short
        // or negative and cut them.
        pass(std::chrono::hours(24 * 365));
        EXPECT_TRUE(queue.seals.empty());
    }
}

// Every full batch waiting is cut in one pass, not one a pass: a burst or
// a backfill chunk would otherwise wait a pass per batch.
TEST_F(BatchingFixture, FullBatchesAreCutAtOnceAndTheRestWaits) {
    // Three rounds are allowed (250 / 100 + 1), but after the second only 50 are left, fewer than
    // a full batch, and the pass ends.
    queue.pending = 250;
    pass(seconds(0));
    EXPECT_EQ(queue.seals.size(), 2u);
    EXPECT_EQ(queue.pending, 50);
    EXPECT_EQ(queue.sealed_signals, 2);
    EXPECT_EQ(first, t0) << "the remainder waits from the last seal";
    pass(seconds(1));
    EXPECT_EQ(queue.seals.size(), 2u);
    // The remainder is not full, so it goes by age, 5 s after the seal at `t0`.
    pass(seconds(5));
    EXPECT_EQ(queue.seals.size(), 3u);
    EXPECT_EQ(queue.pending, 0);
}

// A forced pass (a flush, the writer's close) seals everything waiting.
TEST_F(BatchingFixture, AForcedPassSealsEverythingWaiting) {
    queue.pending = 2050;
    pass(seconds(0), true);
    // Twenty batches of 100 and one of 50, which is just the 2050 / 100 + 1 = 21 rounds allowed.
    EXPECT_EQ(queue.seals.size(), 21u);
    EXPECT_EQ(queue.pending, 0);
    EXPECT_EQ(first, std::nullopt);
}

TEST_F(BatchingFixture, ForceAndLimitsOfZero) {
    // A limit of 0 acts as 1 and an interval of 0 is over at once, so 2 records make two batches
    // of one.
    batch->max_records = 0;
    batch->flush_interval_secs = 0;
    queue.pending = 2;
    pass(seconds(0));
    EXPECT_EQ(queue.seals, (std::vector<std::string>{"hmac 1 line-1", "hmac 1 line-1"}));
    batch->max_records = 10;
    batch->flush_interval_secs = 60;
    queue.pending = 3;
    first.reset();
    // Neither limit is reached, with 3 of 10 records and no time waited; `force` alone cuts the
    // batch.
    pass(seconds(1), true);
    EXPECT_EQ(queue.seals.back(), "hmac 10 line-1");
}

TEST_F(BatchingFixture, NothingWaitingOrNoSection) {
    // An instant left from earlier records has to go once nothing waits, or the next record would
    // count as old on arrival.
    first = t0;
    pass(seconds(1));
    EXPECT_EQ(first, std::nullopt);
    batch.reset();
    queue.pending = 500;
    // Without a section the pass returns before it looks at `force` or the count.
    pass(seconds(100), true);
    EXPECT_TRUE(queue.seals.empty());
}

TEST_F(BatchingFixture, KelmdeskWithoutTokenHolds) {
    batch->format = "kelmdesk";
    queue.pending = 4;
    // A wait is already under way, so the holding line is due from second 5 on and not at second
    // 1.
    first = t0;
    LogCapture logs("kelm_loom::pusher");
    pass(seconds(1));
    EXPECT_TRUE(logs.lines().empty());
    pass(seconds(5));
    pass(seconds(6));
    const std::string holding =
        "error: connector.batch.format=kelmdesk requires connector.batch.api_token; holding 4 record(s)";
    // Two lines for two passes: the message comes again on each pass while the token is missing.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{holding, holding}));
    EXPECT_TRUE(queue.seals.empty());
    EXPECT_EQ(first, t0);

    batch->api_token = "tok";
    // The time waited was kept while holding, so 7 s after `t0` the batch is cut at once.
    pass(seconds(7));
    EXPECT_EQ(queue.seals, (std::vector<std::string>{"kelmdesk 100 line-1"}));
}

TEST_F(BatchingFixture, KelmdeskWithoutTokenOnTheFinalPass) {
    batch->format = "kelmdesk";
    // The count may read below 0; the message shows 0 for it. The line appears even with nothing
    // waiting, since the token is checked before the count.
    queue.pending = -1;
    LogCapture logs("kelm_loom::pusher");
    pass(seconds(0), true);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error: connector.batch.format=kelmdesk requires "
                                                      "connector.batch.api_token; holding 0 record(s)"}));
}

TEST_F(BatchingFixture, SealFailureKeepsRecordsWaiting) {
    // Exactly the limit, so the seal is tried on the first pass without any waiting.
    queue.pending = 100;
    queue.seal_error = "database is locked";
    LogCapture logs("kelm_loom::pusher");
    pass(seconds(0));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error: batch seal failed: database is locked"}));
    // Set by this same pass and kept after the failure; nobody is told of a sealed batch either.
    EXPECT_EQ(first, t0);
    EXPECT_EQ(queue.sealed_signals, 0);
}

TEST_F(BatchingFixture, ReleaseWhenBatchingIsOff) {
    queue.pending = 40;
    first = t0;
    {
        // The inner block ends this capture before the next one is made, so the two calls are
        // checked apart.
        LogCapture logs("kelm_loom::pusher");
        run_release_step(queue, first);
        EXPECT_EQ(
            logs.lines(),
            (std::vector<std::string>{"info: batching disabled: released 40 pending record(s) as single pushes"}));
        EXPECT_EQ(first, std::nullopt);
    }
    queue.pending = 2;
    queue.release_error = "disk I/O error";
    first = t0;
    LogCapture logs("kelm_loom::pusher");
    run_release_step(queue, first);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: failed to release pending records: disk I/O error"}));
    // Cleared although the release failed. The 2 records still count as waiting, which is enough
    // for a later call to try again.
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(queue.pending, 2);
}

}  // namespace
}  // namespace kelm::sinks::push
