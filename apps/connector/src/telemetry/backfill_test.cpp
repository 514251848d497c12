/*
 * Replays stored telemetry rows through a Backfill into a scripted queue, then checks which
 * records arrive, how long it pauses, what it logs and where its checkpoint ends up. Rows go into
 * a real store in a temporary directory; the replay reads them in chunks, enqueues them and saves
 * its position in push_meta under two keys, one ending in ":ts" and one in ":id". Since push_meta
 * is a file, a second queue object on the same path picks up the first one's checkpoint, which is
 * how a restart is acted out. Sleeping is injected, so pauses are recorded or held open instead of
 * costing test time.
 */
#include "telemetry/backfill.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::telemetry {
namespace {

using secrets::testing::TempDir;
using testing::LogCapture;
using testing::raw_row;
using testing::row_at;
using testing::SideDb;

constexpr std::string_view kStart = "2024-01-01T00:00:00Z";
constexpr std::string_view kEnd = "2024-02-01T00:00:00Z";
constexpr std::int64_t kT0 = 1704067200000;  // kStart

// The push queue as the replay sees it: records stored in memory, push_meta
// in a real SQLite file so checkpoints outlive the queue object, and scripted
// refusals and depths.
class FakeQueue : public BackfillQueue {
public:
    // The table is created only if absent, so opening a second FakeQueue on the same file keeps
    // the checkpoints the first one wrote.
    explicit FakeQueue(const std::string& meta_path) : meta_(meta_path) {
        meta_.exec("CREATE TABLE IF NOT EXISTS push_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
    }

    // Hands out the scripted depths one per call and then reports 0, so a test lists just the
    // readings it cares about and the replay is not held back afterwards.
    std::int64_t depth() const override {
        std::lock_guard lock(mu_);
        if (depths_.empty()) return 0;
        auto d = depths_.front();
        depths_.erase(depths_.begin());
        return d;
    }

    // A refused call stores nothing and drops the records it was given, so a retry has to pass
    // them again. Refused calls are counted too: with refusals for calls 1 and 2, the same chunk
    // gets through as call 3.
    std::expected<void, PushError> enqueue_push(std::vector<core::CanonicalMachineData> records) override {
        std::lock_guard lock(mu_);
        ++calls_;
        if (auto it = refusals_.find(calls_); it != refusals_.end()) return std::unexpected(it->second);
        chunks_.push_back(records.size());
        for (auto& r : records) stored_.push_back(std::move(r));
        return {};
    }

    Result<std::optional<std::int64_t>> get_meta(const std::string& key) override {
        // The keys the replay reads end in ":ts" or ":id", so the default of a lone newline
        // matches neither and reads succeed until a test sets one of those suffixes.
        if (key.ends_with(read_fails_on_)) return fail("database is locked");
        auto v = meta_.column("SELECT value FROM push_meta WHERE key = '" + key + "'");
        // A missing key is a success holding no value, which is distinct from a failed read: the
        // first means start at the window's beginning, the second stops the replay.
        if (v.empty()) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(std::stoll(v[0]));
    }

    Result<void> set_meta(const std::string& key, std::int64_t value) override {
        if (meta_fails_) return fail("meta store read-only");
        // The counter moves on each row id write that gets this far, whatever the threshold. With
        // a threshold of 2 the first write passes (1 >= 2 is false) and the second fails. The
        // final test for > 0 is what makes 0 mean never, as any count is >= 0.
        if (key.ends_with(":id") && ++id_writes_ >= refuse_id_writes_from_ && refuse_id_writes_from_ > 0)
            return fail("disk I/O error");
        // An upsert, because a checkpoint overwrites the same two keys after each chunk.
        meta_.exec("INSERT INTO push_meta (key, value) VALUES ('" + key + "', " + std::to_string(value) +
                   ") ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        return {};
    }

    // The n-th call (from 1) of enqueue_push is refused.
    std::map<int, PushError> refusals_;
    // Mutable because depth() is const yet uses up one entry per call.
    mutable std::vector<std::int64_t> depths_;
    bool meta_fails_ = false;
    // Reads of the checkpoint key ending so fail; none when empty.
    std::string read_fails_on_ = "\n";
    // From the n-th (from 1) write of a checkpoint's row id on, the write fails; 0: never.
    int refuse_id_writes_from_ = 0;
    // The size of each accepted chunk in order; refused chunks leave no entry.
    std::vector<std::size_t> chunks_;
    std::vector<core::CanonicalMachineData> stored_;
    SideDb meta_;

private:
    // Guards the call counter, the depths and the stored records while the replay runs. Tests read
    // chunks_ and stored_ directly, so they do it once wait() or stop() has returned.
    mutable std::mutex mu_;
    int calls_ = 0;
    int id_writes_ = 0;
};

// Gives each test its own directory, store and push_meta path. The order of the members matters:
// the paths are built from dir and the store is opened on path, and in reverse order the store is
// destroyed before the directory object.
class BackfillTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "data.db").string();
    std::string meta_path = (dir / "push_queue.db").string();
    TelemetryStore store = TelemetryStore::open(path, nullptr).value();
    std::mutex sleeps_mu;
    std::vector<std::chrono::milliseconds> sleeps;
    // Stands in for the real wait: it notes the requested length and returns at once. True tells
    // the replay to carry on; the tests that stop a replay return false here.
    BackfillSleep record_sleep = [this](std::chrono::milliseconds d, std::stop_token) {
        std::lock_guard lock(sleeps_mu);
        sleeps.push_back(d);
        return true;
    };

    BackfillWindow window(std::uint64_t rate = 1000, std::optional<std::string> device = std::nullopt) {
        BackfillWindow c;
        c.start = std::string(kStart);
        c.end = std::string(kEnd);
        c.max_records_per_sec = rate;
        c.device_id = std::move(device);
        return c;
    }

    // Row i gets the time kT0 + i * ts_ms_step. In a fresh store, row ids count from 1 in
    // insertion order, so with the default step the row at kT0 + 999 has id 1000. The assertion
    // ends only this helper, not the calling test.
    void add(int count, std::int64_t ts_ms_step = 1) {
        std::vector<TelemetryRow> rows;
        for (int i = 0; i < count; ++i) rows.push_back(row_at("m", kT0 + i * ts_ms_step));
        ASSERT_TRUE(store.insert_batch(rows));
    }

    // Runs one replay to its end and returns the final status. Without the wait, the status and
    // the queue's contents would be read while rows were still moving.
    BackfillStatus replay(Backfill& backfill, const BackfillWindow& c, std::shared_ptr<FakeQueue> q) {
        backfill.start(c, store, q);
        backfill.wait();
        return backfill.status().value();
    }
};

// Formats a time as the status reports its checkpoint: kT0 + 999 becomes
// 2024-01-01T00:00:00.999+00:00.
std::string ms_text(std::int64_t ms) {
    return core::format_rfc3339_offset(core::Instant::from_unix_millis(ms));
}

TEST(BackfillKeys, CheckpointKeyAndTimestampParsing) {
    EXPECT_EQ(backfill_checkpoint_key(std::string(kStart), std::string(kEnd), "press-1"),
              "backfill_cp2:2024-01-01T00:00:00Z:2024-02-01T00:00:00Z:press-1");
    EXPECT_EQ(backfill_checkpoint_key("a", "b", std::nullopt), "backfill_cp2:a:b");
    struct Case {
        std::string text;
        Result<std::int64_t> ms;
    };
    // Surrounding blanks are ignored when parsing, but an error quotes the text as given. 01:00 at
    // +01:00 is 00:00 UTC, and .9999 s is cut to 999 ms, not rounded up to the next second. Half a
    // second before 1970 gives -500, and a date without a time is refused.
    const std::vector<Case> cases = {
        {"2024-01-01T00:00:00Z", kT0},
        {"  2024-01-01T01:00:00.9999+01:00\n", kT0 + 999},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2024-01-01", fail("'2024-01-01' is not an RFC 3339 timestamp")},
        {" yesterday ", fail("' yesterday ' is not an RFC 3339 timestamp")},
    };
    for (const auto& c : cases) {
        auto got = parse_timestamp_ms(c.text);
        ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.text;
        if (got)
            EXPECT_EQ(*got, *c.ms) << c.text;
        else
            EXPECT_EQ(got.error().message, c.ms.error().message);
    }
}

TEST_F(BackfillTest, ChunksPacingAndCompletion) {
    struct Case {
        int rows;
        std::uint64_t rate;
        std::vector<std::size_t> chunks;
        std::vector<std::chrono::milliseconds> pauses;
    };
    using ms = std::chrono::milliseconds;
    // A pause follows each full chunk of 500 and lasts as long as the rate allows for it: 500 at
    // 100 a second is 5000 ms, and 500 at 3 a second is 166666.7 ms, rounded to 166667. A short
    // chunk ends the window with no pause. Exactly 1000 rows still pause twice, since a full
    // second chunk does not show that nothing follows. Rate 0 means no pacing.
    const std::vector<Case> cases = {
        {0, 1000, {}, {}},
        {1000, 1000, {500, 500}, {ms(500), ms(500)}},
        {1234, 1000, {500, 500, 234}, {ms(500), ms(500)}},
        {1234, 100, {500, 500, 234}, {ms(5000), ms(5000)}},
        {1234, 0, {500, 500, 234}, {}},
        {600, 3, {500, 100}, {ms(166667)}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Fresh files per case: row ids and checkpoints start over.
        path = (dir / fmt::format("data-{}.db", i)).string();
        // Without its own push_meta file a case would resume from the previous case's checkpoint,
        // as all of them use the same window and so the same keys.
        meta_path = (dir / fmt::format("push-{}.db", i)).string();
        store = TelemetryStore::open(path, nullptr).value();
        sleeps.clear();
        add(c.rows);
        auto q = std::make_shared<FakeQueue>(meta_path);
        LogCapture log("kelm_loom::backfill");
        Backfill backfill(record_sleep);
        auto status = replay(backfill, window(c.rate), q);
        const std::string what = fmt::format("{} rows at {}", c.rows, c.rate);
        EXPECT_EQ(q->chunks_, c.chunks) << what;
        EXPECT_EQ(sleeps, c.pauses) << what;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "info: Backfill replay started",
                                   fmt::format("info: Backfill complete: {} records replayed", c.rows),
                               }))
            << what;
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.replayed, static_cast<std::uint64_t>(c.rows));
        EXPECT_EQ(status.error, std::nullopt);
        const std::string base = backfill_checkpoint_key(std::string(kStart), std::string(kEnd), std::nullopt);
        // An empty window writes no checkpoint at all, so push_meta stays empty and the status has
        // none to report.
        if (c.rows == 0) {
            EXPECT_EQ(q->meta_.count("push_meta"), 0) << what;
            EXPECT_EQ(status.checkpoint, std::nullopt);
        } else {
            // The checkpoint names the last row replayed, not the next one due: for 1234 rows that
            // is time kT0 + 1233 and row id 1234.
            EXPECT_EQ(q->get_meta(base + ":ts").value(), kT0 + c.rows - 1) << what;
            EXPECT_EQ(q->get_meta(base + ":id").value(), c.rows) << what;
            EXPECT_EQ(status.checkpoint, ms_text(kT0 + c.rows - 1));
        }
    }
}

// Only the row id can tell these rows apart for the cursor. One kept by time alone would, after
// the first 500, either pass over the other 600 or fetch the same 500 again.
TEST_F(BackfillTest, RowsSharingATimestampAcrossChunkBoundariesAreEachReplayedOnce) {
    // Every row at kT0, told apart by metadata "n".
    std::vector<TelemetryRow> rows;
    for (int i = 0; i < 1100; ++i) {
        auto r = testing::record_at("m", kT0);
        r.metadata["n"] = i;
        rows.push_back(raw_row("m", kT0, core::encode_record_json(r).value()));
    }
    ASSERT_TRUE(store.insert_batch(rows));
    auto q = std::make_shared<FakeQueue>(meta_path);
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), q);
    EXPECT_EQ(q->chunks_, (std::vector<std::size_t>{500, 500, 100}));
    EXPECT_EQ(status.replayed, 1100u);
    ASSERT_EQ(q->stored_.size(), 1100u);
    // Checking "n" at each position proves order as well as completeness: a row sent twice or left
    // out would shift those after it.
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(q->stored_[i].metadata.at("n"), nlohmann::json(i)) << i;
}

// Large records: a chunk ends at the row that brings it to the byte bound
// of a history read (one of them would otherwise hold 500 whole records),
// and a chunk cut short so is not taken for the window's end.
TEST_F(BackfillTest, AChunkOfLargeRecordsEndsAtItsByteBound) {
    std::vector<TelemetryRow> rows;
    const std::string padding(1U << 20, 'p');
    for (int i = 0; i < 40; ++i) {
        auto r = testing::record_at("m", kT0 + i);
        r.metadata["n"] = i;
        r.metadata["padding"] = padding;
        rows.push_back(raw_row("m", kT0 + i, core::encode_record_json(r).value()));
    }
    ASSERT_TRUE(store.insert_batch(rows));
    auto q = std::make_shared<FakeQueue>(meta_path);
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), q);
    // Each row carries 1 MiB of padding plus its other fields, and the 32nd brings the first chunk
    // to its bound. The 8 left over show that a chunk of fewer than 500 rows did not end the
    // replay.
    EXPECT_EQ(q->chunks_, (std::vector<std::size_t>{32, 8}));
    // Paced by the records a chunk held, at the window's 1,000 a second.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(32)});
    EXPECT_EQ(status.replayed, 40u);
    ASSERT_EQ(q->stored_.size(), 40u);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(q->stored_[i].metadata.at("n"), nlohmann::json(i)) << i;
}

// A checkpoint only half written (the process ended between its two keys,
// or the second write failed) must never point past rows not yet replayed.
// Row ids follow arrival, not time: here a late row with an old time ends
// the first chunk with a higher id than the second chunk's last row.
TEST_F(BackfillTest, AHalfWrittenCheckpointNeverSkipsARow) {
    std::vector<TelemetryRow> rows;
    // Numbers each row by its place in the batch, so "n" is one less than the row id it will get
    // in this fresh store.
    const auto add_row = [&](std::int64_t ts) {
        auto r = testing::record_at("m", kT0 + ts);
        r.metadata["n"] = static_cast<int>(rows.size());
        rows.push_back(raw_row("m", kT0 + ts, core::encode_record_json(r).value()));
    };
    // By time, the first chunk is the 499 rows at 1 to 499 plus the late row at 500, whose id is
    // 1002. The second is the 499 rows at 1000 to 1498 plus the first of the three at 1499, id
    // 999. Ids 1000 and 1001, also at 1499, are left for the third.
    for (int i = 1; i < 500; ++i) add_row(i);
    for (int i = 1000; i < 1499; ++i) add_row(i);
    for (int i = 0; i < 3; ++i) add_row(1499);
    add_row(500);
    ASSERT_TRUE(store.insert_batch(rows));

    std::set<int> seen;
    // A set, because a resumed replay may send rows again; what counts here is that none is
    // missing.
    const auto keep = [&](const FakeQueue& q) {
        for (const auto& r : q.stored_) seen.insert(r.metadata.at("n").get<int>());
    };
    // The second chunk's checkpoint write fails halfway, the third chunk is
    // refused, and the next start resumes from what was written.
    auto first = std::make_shared<FakeQueue>(meta_path);
    // The first chunk's checkpoint is stored whole as time 500 with id 1002; the second chunk's id
    // write fails. If the new time 1499 had been stored beside the old id 1002, the resumed replay
    // would start after ids 1000 and 1001 and lose them.
    first->refuse_id_writes_from_ = 2;
    first->refusals_[3] = PushError{false, "push worker gone"};
    {
        Backfill backfill(record_sleep);
        EXPECT_EQ(replay(backfill, window(), first).error, "push worker gone");
    }
    keep(*first);
    auto second = std::make_shared<FakeQueue>(meta_path);
    Backfill backfill(record_sleep);
    EXPECT_EQ(replay(backfill, window(), second).error, std::nullopt);
    keep(*second);
    EXPECT_EQ(seen.size(), rows.size());
}

TEST_F(BackfillTest, RowsThatDoNotDecodeAreSkippedAndTheRestAreMarkedAsReplayed) {
    // This record already has a "backfill" entry of "no", which the replay has to overwrite with
    // true while leaving the unrelated "line" entry as it was.
    auto marked = testing::record_at("m", kT0 + 3);
    marked.metadata["backfill"] = "no";
    marked.metadata["line"] = 4;
    // Rows 2, 3 and 5 do not decode: text that is not JSON, an object with an empty machine, and
    // an array. Only rows 1 and 4 can arrive, so the replayed count is 2.
    ASSERT_TRUE(store.insert_batch(
        std::vector{row_at("m", kT0), raw_row("m", kT0 + 1, "not json"), raw_row("m", kT0 + 2, R"({"machine":{}})"),
                    raw_row("m", kT0 + 3, core::encode_record_json(marked).value()), raw_row("m", kT0 + 4, "[]")}));
    auto q = std::make_shared<FakeQueue>(meta_path);
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), q);
    ASSERT_EQ(q->stored_.size(), 2u);
    for (const auto& r : q->stored_) EXPECT_EQ(r.metadata.at("backfill"), nlohmann::json(true));
    EXPECT_EQ(q->stored_[1].metadata.at("line"), nlohmann::json(4));
    EXPECT_EQ(status.replayed, 2u);
    // The cursor moved past the undecodable last row.
    const std::string base = backfill_checkpoint_key(std::string(kStart), std::string(kEnd), std::nullopt);
    // Had the cursor stayed at the last row that decoded, id 4, the bad row would be read again at
    // each later start.
    EXPECT_EQ(q->get_meta(base + ":id").value(), 5);
    EXPECT_EQ(status.checkpoint, ms_text(kT0 + 4));
}

TEST_F(BackfillTest, AFailedChunkStopsWithTheCheckpointKeptAndTheNextStartResumes) {
    add(1234);
    auto first = std::make_shared<FakeQueue>(meta_path);
    // The false flag marks a refusal that waiting will not cure, so the replay ends instead of
    // retrying. Two chunks of 500 are in by then, which leaves the checkpoint at kT0 + 999.
    first->refusals_[3] = PushError{false, "push worker gone"};
    {
        LogCapture log("kelm_loom::backfill");
        Backfill backfill(record_sleep);
        auto status = replay(backfill, window(), first);
        EXPECT_EQ(status, (BackfillStatus{false, std::string(kStart), std::string(kEnd), ms_text(kT0 + 999), 1000,
                                          "push worker gone"}));
        EXPECT_EQ(log.lines().back(),
                  "error: Backfill could not persist a chunk: push worker gone; stopping (checkpoint kept)");
    }
    // A new queue object over the same push_meta file: as after a restart.
    auto second = std::make_shared<FakeQueue>(meta_path);
    LogCapture log("kelm_loom::backfill");
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), second);
    // Just the 234 rows after the checkpoint are sent, and the count starts from zero for the new
    // run instead of adding to the earlier 1000.
    EXPECT_EQ(second->chunks_, std::vector<std::size_t>{234});
    EXPECT_EQ(second->stored_.front().timestamp.unix_millis(), kT0 + 1000);
    EXPECT_EQ(status.replayed, 234u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: Backfill replay started",
                               "info: Backfill resuming from checkpoint 2024-01-01T00:00:00.999+00:00",
                               "info: Backfill complete: 234 records replayed",
                           }));
    // A completed window is not replayed again.
    auto third = std::make_shared<FakeQueue>(meta_path);
    // The checkpoint stays in place after completion, and that is what stops a repeat: the read
    // after the last row finds nothing.
    EXPECT_EQ(replay(backfill, window(), third).replayed, 0u);
    EXPECT_TRUE(third->chunks_.empty());
}

// A checkpoint that cannot be read stops the replay: starting from the
// window's first row would send every record a second time.
TEST_F(BackfillTest, AnUnreadableCheckpointStopsTheReplayWithTheCheckpointKept) {
    add(1200);
    Backfill backfill(record_sleep);
    ASSERT_EQ(replay(backfill, window(), std::make_shared<FakeQueue>(meta_path)).replayed, 1200u);
    // Both halves are tried, since a position with either half unknown cannot be resumed from.
    for (const char* key : {":ts", ":id"}) {
        SCOPED_TRACE(key);
        auto again = std::make_shared<FakeQueue>(meta_path);
        again->read_fails_on_ = key;
        LogCapture log("kelm_loom::backfill");
        const auto status = replay(backfill, window(), again);
        EXPECT_TRUE(again->stored_.empty());
        EXPECT_EQ(status.error, "database is locked");
        EXPECT_EQ(log.lines().back(),
                  "error: Backfill checkpoint read failed: database is locked; stopping (checkpoint kept)");
    }
    // Read again, the checkpoint still says the window is done.
    auto after = std::make_shared<FakeQueue>(meta_path);
    EXPECT_EQ(replay(backfill, window(), after).replayed, 0u);
}

TEST_F(BackfillTest, AStopDuringAPauseKeepsTheCheckpointAndAStartResumesFromIt) {
    add(1234);
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> pausing{false};
    // The first pause lasts until the stop.
    BackfillSleep hold = [&](std::chrono::milliseconds, std::stop_token stop) {
        pausing = true;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        return !stop.stop_requested();
    };
    auto q = std::make_shared<FakeQueue>(meta_path);
    LogCapture log("kelm_loom::backfill");
    Backfill backfill(hold);
    // The loop below waits until the worker is inside the pause, so the stop is sure to land there
    // and not before the first chunk.
    backfill.start(window(), store, q);
    while (!pausing) std::this_thread::yield();
    EXPECT_TRUE(backfill.status().value().running);
    backfill.stop();
    auto status = backfill.status().value();
    // The checkpoint is saved before the pause, so a stop during it loses nothing: 500 rows are
    // counted and the position is kT0 + 499. A stop is neither an error nor a completion, so
    // nothing further is logged.
    EXPECT_EQ(status,
              (BackfillStatus{false, std::string(kStart), std::string(kEnd), ms_text(kT0 + 499), 500, std::nullopt}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: Backfill replay started"});

    Backfill again(record_sleep);
    auto resumed = replay(again, window(), q);
    // The same queue object is used for both runs, so the first 500 is from the stopped run and
    // the 500 and 234 after it make up the resumed 734.
    EXPECT_EQ(q->chunks_, (std::vector<std::size_t>{500, 500, 234}));
    EXPECT_EQ(resumed.replayed, 734u);
    EXPECT_EQ(q->stored_[500].timestamp.unix_millis(), kT0 + 500);
}

TEST_F(BackfillTest, AFullQueueUnderBlockAndADeepQueueAreWaitedOut) {
    add(10);
    auto q = std::make_shared<FakeQueue>(meta_path);
    // The true flag marks a refusal worth retrying, unlike the false one that ends a replay.
    q->refusals_[1] = PushError{true, "push queue is full (on_full: block): record refused, retry later"};
    q->refusals_[2] = q->refusals_[1];
    q->depths_ = {20001, 25000, 20000};
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), q);
    using std::chrono::seconds;
    // Two of the one-second waits come from the depths 20001 and 25000 and two from the refusals.
    // A depth of exactly 20000 is let through. Ten rows are a short chunk, so no pacing pause is
    // added.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(1), seconds(1), seconds(1)}));
    EXPECT_EQ(q->chunks_, std::vector<std::size_t>{10});
    EXPECT_EQ(status.replayed, 10u);
}

TEST_F(BackfillTest, ReplayStopsAtABadWindowAndWarnsOnACheckpointWriteFailure) {
    add(3);
    {
        auto q = std::make_shared<FakeQueue>(meta_path);
        LogCapture log("kelm_loom::backfill");
        Backfill backfill(record_sleep);
        // The window's text is not checked before the start; the bad end shows up as the replay's
        // error, after which it is no longer running.
        auto c = window();
        c.end = "next month";
        auto status = replay(backfill, c, q);
        EXPECT_EQ(status.error, "'next month' is not an RFC 3339 timestamp");
        EXPECT_FALSE(status.running);
        EXPECT_EQ(log.lines().back(),
                  "error: Backfill range query failed: 'next month' is not an RFC 3339 timestamp; stopping "
                  "(checkpoint kept)");
    }
    auto q = std::make_shared<FakeQueue>(meta_path);
    // Only writes fail; reads still work, so the replay starts normally. A lost checkpoint costs a
    // repeat at the next start, not records, hence a single warning for the one chunk and no error
    // in the status.
    q->meta_fails_ = true;
    LogCapture log("kelm_loom::backfill");
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(), q);
    EXPECT_EQ(status.replayed, 3u);
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: Backfill replay started",
                               "warning: Backfill checkpoint write failed: meta store read-only (replay continues)",
                               "info: Backfill complete: 3 records replayed",
                           }));
}

TEST_F(BackfillTest, OnlyTheConfiguredDeviceIsReplayed) {
    ASSERT_TRUE(store.insert_batch(std::vector{row_at("a", kT0), row_at("b", kT0 + 1), row_at("a", kT0 + 2)}));
    auto q = std::make_shared<FakeQueue>(meta_path);
    Backfill backfill(record_sleep);
    auto status = replay(backfill, window(1000, "a"), q);
    EXPECT_EQ(status.replayed, 2u);
    // The device is part of the key, so its progress is kept apart from that of a replay over all
    // devices. The check is that a value exists, whatever its number.
    EXPECT_TRUE(q->get_meta(backfill_checkpoint_key(std::string(kStart), std::string(kEnd), "a") + ":ts").value());
}

TEST_F(BackfillTest, ASecondStartWhileRunningOnlyWarns) {
    // More than one chunk's worth, so that a pacing pause follows the first 500 and holds the
    // replay open for the second start.
    add(600);
    std::atomic<bool> pausing{false};
    BackfillSleep hold = [&](std::chrono::milliseconds, std::stop_token stop) {
        pausing = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        return false;
    };
    auto q = std::make_shared<FakeQueue>(meta_path);
    LogCapture log("kelm_loom::backfill");
    Backfill backfill(hold);
    backfill.start(window(), store, q);
    while (!pausing) std::this_thread::yield();
    // The different rate has no effect: the running replay keeps its own window and the request is
    // dropped with a warning.
    backfill.start(window(5), store, q);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info: Backfill replay started",
                                                     "warning: Backfill already running; ignoring new request"}));
    backfill.stop();
}

}  // namespace
}  // namespace kelm::telemetry
