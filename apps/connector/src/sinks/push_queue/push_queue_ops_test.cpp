// Operations on an open push queue: storing under the quota with eviction,
// sealing batches, handing rows out and removing them, dead letters and
// their replay, the key/value table, and the counters against the tables.
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"
#include "core/instant.hpp"
#include "core/log_capture_test_support.hpp"
#include "sinks/push_queue/push_queue.hpp"
#include "sinks/push_queue/push_queue_log.hpp"
#include "sinks/push_queue/push_queue_test_support.hpp"

namespace kelm::sinks::push_queue {
namespace {

using testing::counted;
using testing::counters_of;
using testing::CounterValues;
using testing::payload_of;
using testing::QueueFile;
using testing::test_master_key;

// Reads the table through the side connection, not through the queue under test. column() gives
// strings, which is why expected ids are written as "1", "2" and not as numbers.
std::vector<std::string> ids_in_queue(testing::SideDb& side) {
    return side.column("SELECT id FROM push_queue ORDER BY id");
}

// Keeps the order of the fetch, so a comparison with an expected list checks the sequence of the
// rows as well as their presence.
std::vector<std::int64_t> ids_of(const std::vector<QueuedPush>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

// Setup helper for rows that must not push anything out: it demands zero evictions, since a lost
// row would shift the ids and byte counts a test builds on. ASSERT_* returns from this function
// only, so the calling test runs on after a failed store.
void store(PushQueue& queue, std::vector<std::string> payloads, bool pending = false) {
    auto r = queue.enqueue(payloads, PushRowKind::single, pending);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(*r, 0u);
}

// Eviction runs in the same call as the insert and frees just enough whole rows, lowest id first.
// Pending rows are passed over however old they are, because they still have to be sealed into a
// batch.
TEST(PushQueueEnqueue, EvictsOldestReadyRowsFirstUntilUnderQuota) {
    struct Row {
        std::size_t bytes;
        bool pending;
    };
    struct Case {
        const char* name;
        std::vector<Row> stored;
        std::size_t added;
        std::uint64_t evicted;
        std::vector<std::string> left;  // ids
        std::int64_t bytes_after;
    };
    // The quota is 1000 in each case. Three rows of 300 plus 400 make 1300, an excess of 300, so
    // one row goes and 1000 are left. With 700 added the excess is 600 and two rows go. 600 plus
    // 400 is exactly 1000, which does not count as over. Where rows 1 and 2 are pending, row 3 is
    // the one to leave.
    const std::vector<Case> cases = {
        {"three ready rows of 300, one more of 400",
         {{300, false}, {300, false}, {300, false}},
         400,
         1,
         {"2", "3", "4"},
         1000},
        {"pending rows older than the ready one",
         {{300, true}, {300, true}, {300, false}},
         400,
         1,
         {"1", "2", "4"},
         1000},
        {"one row does not cover the excess", {{300, false}, {300, false}, {300, false}}, 700, 2, {"3", "4"}, 1000},
        {"at the quota exactly: nothing goes", {{300, false}, {300, false}}, 400, 0, {"1", "2", "3"}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open(1000);
        // One call per row, so ids follow the order of the list, starting at 1. The stored rows
        // add up to 900 at most, so none of these calls evicts.
        for (const auto& row : c.stored) store(*queue, {payload_of(row.bytes)}, row.pending);
        const std::vector<std::string> added{payload_of(c.added, 'n')};
        auto evicted = queue->enqueue(added, PushRowKind::single, false);
        ASSERT_TRUE(evicted) << evicted.error().chain();
        EXPECT_EQ(*evicted, c.evicted);
        auto side = file.side();
        EXPECT_EQ(ids_in_queue(side), c.left);
        EXPECT_EQ(queue->counters().bytes.load(), c.bytes_after);
        // The counters are kept in memory beside the tables. This compares them with figures taken
        // from the file, so an eviction that deleted rows without adjusting the counters would
        // show here.
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// Three separate reasons to go over the quota: the row just added is not a candidate for its own
// eviction, block_on_full turns eviction off, and a quota of 0 means no limit.
TEST(PushQueueEnqueue, NeverEvictsWhatItCannot) {
    struct Case {
        const char* name;
        std::uint64_t quota;
        bool block_on_full;
        std::vector<std::size_t> stored;
        std::size_t added;
        std::int64_t bytes_after;
    };
    const std::vector<Case> cases = {
        {"one payload larger than the quota in an empty store", 1000, false, {}, 5000, 5000},
        {"block on full keeps every row over the quota", 1000, true, {600, 600}, 600, 1800},
        {"no quota", 0, false, {600, 600}, 600, 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        // No key is passed, so payloads are stored in clear and the byte counter equals the
        // payload sizes: 600 + 600 + 600 = 1800.
        auto queue = file.open(c.quota, nullptr, c.block_on_full);
        for (auto bytes : c.stored) store(*queue, {payload_of(bytes)});
        const std::vector<std::string> added{payload_of(c.added)};
        EXPECT_EQ(queue->enqueue(added, PushRowKind::single, false).value(), 0u);
        EXPECT_EQ(queue->counters().bytes.load(), c.bytes_after);
        // Holds only if no row was evicted, since queued counts the ready rows now in the table
        // and not the rows ever stored.
        EXPECT_EQ(queue->counters().queued.load(), static_cast<std::int64_t>(c.stored.size() + 1));
    }
}

// The rows to evict are found in pages, so the loop has to go on past the first page and also stop
// when no old row is left. In the first case 12000 + 11000 bytes are 11000 over, which takes 1100
// rows of 10. In the second 6000 + 7000 are 7000 over, but the 600 old rows give back only 6000,
// so the new row stays alone with 7000 bytes against a quota of 6000.
TEST(PushQueueEnqueue, EvictionPagesBeyondFiveHundredRows) {
    struct Case {
        const char* name;
        std::size_t old_rows;
        std::size_t added;
        std::uint64_t evicted;
        std::int64_t bytes_after;
    };
    // Old rows of 10 bytes; the quota equals what they hold.
    const std::vector<Case> cases = {
        {"1100 rows free the room, over three pages", 1200, 11000, 1100, 12000},
        {"only the call's own row is left, over the quota", 600, 7000, 600, 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open(c.old_rows * 10);
        // All old rows go in with one call and fill the quota to the byte, which evicts nothing;
        // store() would fail otherwise.
        store(*queue, std::vector<std::string>(c.old_rows, payload_of(10)));
        const std::vector<std::string> added{payload_of(c.added)};
        EXPECT_EQ(queue->enqueue(added, PushRowKind::single, false).value(), c.evicted);
        EXPECT_EQ(queue->counters().bytes.load(), c.bytes_after);
        auto side = file.side();
        EXPECT_EQ(counters_of(*queue), counted(side));
        // The survivors are the newest old rows and the new one.
        EXPECT_EQ(side.number("SELECT MIN(id) FROM push_queue"), static_cast<std::int64_t>(c.evicted + 1));
    }
}

// Rows of one call share a single enqueue time, and each payload is sealed before it is written,
// so the stored length is that of the sealed text.
TEST(PushQueueEnqueue, StoresSealedWithOneTimeAndKind) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    // Taken before the call, so the stored time can be compared with >= without depending on how
    // long the insert takes.
    const auto before = core::Instant::now().unix_millis();
    const std::vector<std::string> rows{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
    ASSERT_EQ(queue->enqueue(rows, PushRowKind::single, true).value(), 0u);
    auto side = file.side();
    // One string holds three checks: one distinct enqueue time, kind 0 and pending 1.
    EXPECT_EQ(
        side.column("SELECT COUNT(DISTINCT enqueued_ms) || ' ' || MIN(kind) || ' ' || MIN(pending) FROM push_queue"),
        (std::vector<std::string>{"1 0 1"}));
    EXPECT_GE(side.number("SELECT enqueued_ms FROM push_queue LIMIT 1"), before);
    // LENGTH of a text counts characters; the cast to BLOB makes it count bytes, which is the unit
    // of len and of the quota.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue WHERE payload GLOB 'enc1:*' "
                          "AND len = LENGTH(CAST(payload AS BLOB))"),
              3);
    // The values are ready rows, pending rows, stored bytes and dead letters, in that order.
    // Pending rows are not part of the first figure, but their bytes do count.
    EXPECT_EQ(counters_of(*queue), (CounterValues{0, 3, side.number("SELECT SUM(len) FROM push_queue"), 0}));
}

// A call stores all its rows or none. The first two rows are acceptable on their own, so they
// would remain if the insert were not undone as a whole.
TEST(PushQueueEnqueue, FailedInsertStoresNothing) {
    QueueFile file;
    auto queue = file.open();
    // Without a key the payload column holds the plain text, and the trigger below can recognise
    // the row by its value.
    store(*queue, {"{\"kept\":1}"});
    auto side = file.side();
    // The third row of the next call is refused.
    side.exec(
        "CREATE TRIGGER refuse_third BEFORE INSERT ON push_queue WHEN NEW.payload = 'three' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    const std::vector<std::string> rows{"one", "two", "three"};
    auto r = queue->enqueue(rows, PushRowKind::single, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Failed to insert into push_queue: disk says no");
    EXPECT_EQ(ids_in_queue(side), (std::vector<std::string>{"1"}));
    // The counters may move only once the rows are really in; counting them before the failure
    // would leave the figures too high.
    EXPECT_EQ(counters_of(*queue), counted(side));
}

// Wraps the records in one envelope, taking a sequence number for it.
std::optional<std::vector<BatchEnvelope>> one_envelope(std::span<const std::string> records, const NextSequence& next) {
    // Without a number there is no envelope. Returning nullopt makes the seal fail as a whole and
    // leaves the records waiting, whereas an empty list would let them leave.
    auto sequence = next();
    if (!sequence) return std::nullopt;
    std::string json = "{\"sequence\":" + std::to_string(*sequence) + ",\"records\":[";
    for (std::size_t i = 0; i < records.size(); ++i) json += (i ? "," : "") + records[i];
    // This kind is read back as the number 2 from the ready row.
    return std::vector<BatchEnvelope>{{PushRowKind::hmac_batch, json + "]}"}};
}

// Sealing takes the oldest waiting records up to the limit and puts envelopes in their place as
// ready rows. Three records with a limit of 2 need two calls, of 2 and 1.
TEST(PushQueueSeal, CutsWaitingRecordsIntoEnvelopes) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    store(*queue, {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, true);
    // Stored ready, so sealing must leave it alone. It gets id 4, before any envelope exists, and
    // is therefore still first when the ready rows are fetched.
    store(*queue, {"{\"ready\":1}"});

    auto first = queue->seal_batch(one_envelope, 2);
    ASSERT_TRUE(first) << first.error().chain();
    // The first figure is the number of records taken out of the waiting rows, the second the
    // number of envelopes written.
    EXPECT_EQ(*first, (SealedBatch{2, 1}));
    auto second = queue->seal_batch(one_envelope, 2);
    EXPECT_EQ(second.value(), (SealedBatch{1, 1}));

    auto ready = queue->fetch_ready(10).value();
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[1].payload, "{\"sequence\":1,\"records\":[{\"a\":1},{\"b\":2}]}");
    EXPECT_EQ(ready[1].kind, 2);
    EXPECT_EQ(ready[2].payload, "{\"sequence\":2,\"records\":[{\"c\":3}]}");
    auto side = file.side();
    EXPECT_EQ(counters_of(*queue), counted(side));
    // The last number handed out is kept in the key/value table, in the same file as the rows, so
    // the numbering goes on from there.
    EXPECT_EQ(queue->meta_get("sequence").value(), 2);
}

// Records no envelope can carry leave for the dead letters in the sealing
// transaction, sealed as they were stored and with their first enqueue time.
TEST(PushQueueSeal, UnsendableRecordsMoveToTheDeadLettersWithTheBatch) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    store(*queue, {"{\"a\":1}", "not a record", "{\"c\":3}"}, true);
    // This form of builder sees the id of each record, so that it can name those it cannot send.
    // What it returns splits the batch into envelopes and groups of ids with a reason.
    const IdBatchBuilder build = [](std::span<const WaitingRecord> records,
                                    const NextSequence&) -> std::optional<BatchContents> {
        BatchContents out;
        // The envelope need not say which records it covers: those not listed as unsendable are
        // taken as carried by it and leave the queue.
        out.envelopes.push_back({PushRowKind::kelmdesk_batch, "{\"readings\":[]}"});
        out.unsendable.push_back({{records[1].id}, "record is not valid JSON"});
        return out;
    };
    auto sealed = queue->seal_batch(build, 10);
    ASSERT_TRUE(sealed) << sealed.error().chain();
    // The count of 3 includes the record that went to the dead letters, since it is no longer
    // waiting either.
    EXPECT_EQ(*sealed, (SealedBatch{3, 1}));
    auto dead = queue->list_dead(10, 0).value();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].payload, "not a record");
    EXPECT_EQ(dead[0].reason, "record is not valid JSON");
    EXPECT_EQ(dead[0].status, std::nullopt);
    auto side = file.side();
    EXPECT_EQ(counters_of(*queue), counted(side));
    // list_dead opens the payload, so it cannot show how the row is stored. The table itself has
    // to be asked to see that the text is still sealed.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_dead WHERE payload LIKE 'enc1:%'"), 1);
}

// Tells apart the outcomes that write no envelope. With no records the builder's number is never
// taken; nullopt undoes everything; an empty list of envelopes commits, and the records are gone.
TEST(PushQueueSeal, TakesNothingWhenNothingCanBeSealed) {
    struct Case {
        const char* name;
        bool pending_rows;
        BatchBuilder builder;
        SealedBatch result;
        std::int64_t pending_after;
        std::optional<std::int64_t> sequence_after;
    };
    const std::vector<Case> cases = {
        {"no waiting record: no sequence number used", false, one_envelope, {0, 0}, 0, std::nullopt},
        {"a failing builder: records wait, its sequence number is returned",
         true,
         [](std::span<const std::string>, const NextSequence& next) -> std::optional<std::vector<BatchEnvelope>> {
             (void)next();
             // A number has been taken by now, but it was written in the transaction that this
             // nullopt rolls back. The sequence therefore reads as unset afterwards, and no gap
             // appears in the numbering.
             return std::nullopt;
         },
         {0, 0},
         2,
         std::nullopt},
        {"a builder that could read none: the records still leave",
         true,
         [](std::span<const std::string>, const NextSequence&) {
             // An empty list is a success, unlike nullopt: both records leave the queue although
             // nothing is written for them, which gives {2, 0}.
             return std::optional<std::vector<BatchEnvelope>>(std::vector<BatchEnvelope>{});
         },
         {2, 0},
         0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open();
        if (c.pending_rows) store(*queue, {"{\"a\":1}", "{\"b\":2}"}, true);
        auto sealed = queue->seal_batch(c.builder, 100);
        ASSERT_TRUE(sealed) << sealed.error().chain();
        EXPECT_EQ(*sealed, c.result);
        EXPECT_EQ(queue->counters().pending.load(), c.pending_after);
        // The sequence stays unset in all three cases, so an attempt that yields no envelope uses
        // up no number.
        EXPECT_EQ(queue->meta_get("sequence").value(), c.sequence_after);
        auto side = file.side();
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// next_sequence works on a connection the caller has already locked, which is how sealing can take
// a number within its own transaction. With no number stored yet it starts at 1, not 0.
TEST(PushQueueSeal, FirstSequenceOfANewStoreIsOne) {
    QueueFile file;
    auto connection = db::Connection::open(file.path).value();
    auto queue = PushQueueStore::open(connection, 0, true, nullptr).value();
    auto held = connection->lock().value();
    EXPECT_EQ(PushMeta::next_sequence(held).value(), 1);
    EXPECT_EQ(PushMeta::next_sequence(held).value(), 2);
}

// A page of ready rows ends at the row that brings it to its byte bound, a
// row larger than the bound alone, so large records or envelopes are not
// all held at once; the rows after it come with the next page.
TEST(PushQueueRows, APageEndsAtItsByteBound) {
    // Rounded up so that two such rows stay under the bound and three pass it. The third row
    // therefore ends the page and the fourth comes alone, giving pages of 3 and 1.
    const std::size_t third = kReadyPageBytes / 3 + 1;
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> pages;  // rows per page
    } cases[] = {
        {"small rows: by count", {10, 10, 10}, {3}},
        {"four thirds of the bound", {third, third, third, third}, {3, 1}},
        {"one row past the bound", {kReadyPageBytes + 1, 10}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open();
        std::vector<std::string> payloads;
        for (auto n : c.sizes) payloads.push_back(payload_of(n));
        store(*queue, payloads);
        std::vector<std::size_t> pages;
        // Ids start at 1, so 0 means from the beginning.
        std::int64_t after = 0;
        for (;;) {
            auto page = queue->fetch_ready(100, after).value();
            if (page.empty()) break;
            pages.push_back(page.size());
            // The next page starts behind the last id seen and not at a row count. Nothing is
            // acknowledged here, so without moving this mark on, the loop would read the same page
            // for ever.
            after = page.back().id;
        }
        EXPECT_EQ(pages, c.pages);
    }
}

// Rows 1 and 4 are stored ready, 2 and 3 pending. The gap in the middle shows that reads go by id
// and skip waiting rows, and that a release fills the gap afterwards.
TEST(PushQueueRows, ReleaseFetchAndAck) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    store(*queue, {"{\"r\":1}"});
    store(*queue, {"{\"p\":2}", "{\"p\":3}"}, true);
    store(*queue, {"{\"r\":4}"});

    auto ready = queue->fetch_ready(100).value();
    ASSERT_EQ(ready.size(), 2u);
    // The enqueue time comes from the clock and cannot be predicted, so the row's own value is put
    // in; this compares id, kind and payload only.
    EXPECT_EQ(ready[0], (QueuedPush{1, 0, "{\"r\":1}", ready[0].enqueued_ms}));
    EXPECT_EQ(ready[1].id, 4);
    EXPECT_EQ(queue->fetch_ready(1).value().size(), 1u);
    // Read on from a row: waiting records are passed over.
    EXPECT_EQ(ids_of(queue->fetch_ready(100, 1).value()), (std::vector<std::int64_t>{4}));
    EXPECT_TRUE(queue->fetch_ready(100, 4).value().empty());
    // ready_through counts the ready rows up to and including the given id. Through 3 it is still
    // 1, because 2 and 3 are waiting; after the release below the same call gives 3.
    EXPECT_EQ(queue->ready_through(0).value(), 0u);
    EXPECT_EQ(queue->ready_through(1).value(), 1u);
    EXPECT_EQ(queue->ready_through(3).value(), 1u);
    EXPECT_EQ(queue->ready_through(4).value(), 2u);

    EXPECT_EQ(queue->release_pending().value(), 2u);
    EXPECT_EQ(counters_of(*queue).pending, 0);
    EXPECT_EQ(ids_of(queue->fetch_ready(100).value()), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Released records keep their ids, so they turn ready below row 4.
    EXPECT_EQ(ids_of(queue->fetch_ready(100, 1).value()), (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(queue->ready_through(3).value(), 3u);

    // Acknowledging an id that is gone (evicted, say) changes nothing.
    const std::vector<std::int64_t> delivered{2, 99, 1};
    ASSERT_TRUE(queue->ack(delivered));
    auto side = file.side();
    EXPECT_EQ(ids_in_queue(side), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(counters_of(*queue), counted(side));
    // Neither an empty list nor an id already acknowledged may change the figures. Subtracting by
    // the length of the list, and not by the rows really deleted, would make the counters drift.
    const auto before = counters_of(*queue);
    ASSERT_TRUE(queue->ack(std::vector<std::int64_t>{}));
    ASSERT_TRUE(queue->ack(std::vector<std::int64_t>{2}));
    EXPECT_EQ(counters_of(*queue), before);
}

// nullopt stands for no ready row, which is not the same as an age of 0. Waiting rows do not
// count, so a queue holding only those has no age.
TEST(PushQueueRows, OldestAgeCountsReadyRowsOnly) {
    QueueFile file;
    auto queue = file.open();
    EXPECT_EQ(queue->oldest_age_ms().value(), std::nullopt);
    store(*queue, {"{\"p\":1}"}, true);
    EXPECT_EQ(queue->oldest_age_ms().value(), std::nullopt);

    auto side = file.side();
    const auto now = core::Instant::now().unix_millis();
    // Written past the queue to get a row of known age. The queue's counters know nothing of it,
    // so the age can only come from the table.
    side.exec("INSERT INTO push_queue (payload, enqueued_ms, kind, pending, len) VALUES ('{}', " +
              std::to_string(now - 1500) + ", 0, 0, 2)");
    const auto age = queue->oldest_age_ms().value();
    ASSERT_TRUE(age);
    // The clock runs on between the insert and the reading, so the age may exceed 1500. The upper
    // limit is loose enough for a slow machine.
    EXPECT_GE(*age, 1500);
    EXPECT_LT(*age, 60000);

    // An enqueue time one hour ahead, as a clock set back would leave behind. The age stops at 0
    // and does not go negative.
    side.exec("UPDATE push_queue SET enqueued_ms = " + std::to_string(now + 3'600'000) + " WHERE pending = 0");
    EXPECT_EQ(queue->oldest_age_ms().value(), 0);
}

// One unreadable payload fails the read and no partial list comes back. The setup leaves row 2 in
// the queue, and as dead letters the former rows 1 and 3 with the ids 1 and 2.
TEST(PushQueueRows, PayloadThatDoesNotOpenFailsTheWholeRead) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    store(*queue, {"{\"a\":1}", "{\"b\":2}"});
    ASSERT_TRUE(queue->move_to_dead(1, 500, "x"));
    store(*queue, {"{\"c\":3}"});
    ASSERT_TRUE(queue->move_to_dead(3, 500, "x"));
    auto side = file.side();
    // The enc1: prefix is kept so that the value is still taken for a sealed one and fails on
    // opening; without it the test would not reach that path.
    side.exec("UPDATE push_queue SET payload = 'enc1:damaged' WHERE id = 2");
    // Letter 1 stays intact, so the failure of list_dead shows that one damaged row is enough.
    side.exec("UPDATE push_dead SET payload = 'enc1:damaged' WHERE id = 2");

    // Both reads must give the same text, index included, so the payload has to keep the same
    // column position in the two queries.
    const std::string expected =
        "Conversion error from type Text at index: 2, " + secrets::SealError::corrupt().message();
    auto ready = queue->fetch_ready(10);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message, expected);
    auto dead = queue->list_dead(10, 0);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().message, expected);
    EXPECT_EQ(counters_of(*queue), counted(side));
}

// The move copies the sealed text as it is, without opening and sealing it again, and carries the
// first enqueue time along.
TEST(PushQueueDead, MoveKeepsThePayloadAsStored) {
    QueueFile file;
    auto queue = file.open(0, test_master_key());
    store(*queue, {"{\"a\":1}", "{\"b\":2}"}, false);
    auto side = file.side();
    // Read before the move, since the row is gone from the queue afterwards and there would be
    // nothing left to compare with.
    const auto stored = side.column("SELECT payload FROM push_queue WHERE id = 1").at(0);
    const auto enqueued = side.number("SELECT enqueued_ms FROM push_queue WHERE id = 1");

    ASSERT_TRUE(queue->move_to_dead(1, 422, "rejected by endpoint (HTTP 422)"));
    ASSERT_TRUE(queue->move_to_dead(2, std::nullopt, "no status"));
    // Gone already: no change, no error.
    ASSERT_TRUE(queue->move_to_dead(2, 500, "again"));

    EXPECT_EQ(side.column("SELECT payload FROM push_dead WHERE id = 1").at(0), stored);
    auto dead = queue->list_dead(100, 0).value();
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead[0].payload, "{\"a\":1}");
    EXPECT_EQ(dead[0].enqueued_ms, enqueued);
    EXPECT_GE(dead[0].failed_ms, enqueued);
    EXPECT_EQ(dead[0].status, std::optional<std::uint16_t>(422));
    EXPECT_EQ(dead[0].reason, "rejected by endpoint (HTTP 422)");
    EXPECT_EQ(dead[1].status, std::nullopt);
    // A limit of 1 with a second argument of 1 passes over the first letter and returns the
    // second.
    EXPECT_EQ(queue->list_dead(1, 1).value().at(0).id, 2);
    EXPECT_EQ(counters_of(*queue), counted(side));
    // Bytes are back to 0: the payloads still exist as dead letters, but they no longer count
    // against the queue's own bytes.
    EXPECT_EQ(counters_of(*queue), (CounterValues{0, 0, 0, 2}));
}

// The table is filled to its limit of 50000 rows, then one more letter is added. The oldest is
// dropped in the same move, so the count stays put and the lowest id rises from 1 to 2.
TEST(PushQueueDead, KeepsTheNewestFiftyThousand) {
    QueueFile file;
    {
        auto side = file.side();
        // Opened and dropped at once, just to create the tables. The rows are inserted before the
        // queue is opened again, because the counters are loaded on opening and would miss rows
        // added later from the side.
        ASSERT_TRUE(file.open());
        side.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO push_dead (kind, payload, enqueued_ms, failed_ms, status, reason) "
            "SELECT 0, '{}', i, i, 500, 'old' FROM n");
    }
    auto queue = file.open();
    ASSERT_EQ(queue->counters().dead.load(), 50000);
    store(*queue, {"{\"new\":1}"});
    // Started right before the move, so the captured lines are those of this one operation.
    core::test_support::LogCapture log(kPushLogTarget);
    ASSERT_TRUE(queue->move_to_dead(1, 400, "bad"));

    EXPECT_EQ(queue->counters().dead.load(), 50000);
    auto side = file.side();
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_dead"), 50000);
    EXPECT_EQ(side.number("SELECT MIN(id) FROM push_dead"), 2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning: push dead-letter table over 50000 rows: dropped the 1 oldest rejected "
                               "payload(s)"}));
}

// Dead letters are kept within the queue's quota in stored bytes too, the
// oldest dropped first: refused payloads among accepted ones never fill the
// disk, and replaying or purging them gives their bytes back.
TEST(PushQueueDead, KeepsTheNewestWithinTheQuota) {
    QueueFile file;
    // One letter is 300008 bytes. Three make 900024 and fit; a fourth would make 1200032. The
    // fourth and the fifth therefore each push out one, and three remain.
    auto queue = file.open(1'000'000);
    const std::string large = "{\"x\":\"" + std::string(300'000, 'a') + "\"}";
    core::test_support::LogCapture log(kPushLogTarget);
    for (int i = 0; i < 5; ++i) {
        store(*queue, {large});
        // Asked for on each round, because the queue is empty after each move and the next id
        // should not be assumed.
        const auto id = file.side().number("SELECT MAX(id) FROM push_queue");
        ASSERT_TRUE(queue->move_to_dead(id, 413, "too large"));
    }
    auto side = file.side();
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_dead"), 3);
    EXPECT_EQ(queue->counters().dead.load(), 3);
    EXPECT_EQ(queue->counters().dead_bytes.load(),
              side.number("SELECT SUM(LENGTH(CAST(payload AS BLOB))) FROM push_dead"));
    EXPECT_EQ(log.lines().back(),
              "warning: push dead-letter table over 50000 rows or 1000000 bytes: dropped the 1 oldest rejected "
              "payload(s)");
    const auto newest = side.number("SELECT MAX(id) FROM push_dead");
    // The same id twice deletes one letter, and its bytes may be taken off only once.
    ASSERT_EQ(queue->purge_dead(std::vector<std::int64_t>{newest, newest}).value(), 1u);
    EXPECT_EQ(queue->counters().dead_bytes.load(),
              side.number("SELECT SUM(LENGTH(CAST(payload AS BLOB))) FROM push_dead"));
    // The two letters left make 600016 bytes, which fit into the empty queue, so the replay is not
    // cut short by the quota.
    ASSERT_EQ(queue->replay_dead(std::nullopt).value(), 2u);
    EXPECT_EQ(queue->counters().dead_bytes.load(), 0);
    // Opened again, the figure is read from the table.
    ASSERT_TRUE(queue->move_to_dead(side.number("SELECT MIN(id) FROM push_queue"), 413, "again"));
    queue.reset();
    auto reopened = file.open(1'000'000);
    EXPECT_EQ(reopened->counters().dead_bytes.load(),
              side.number("SELECT SUM(LENGTH(CAST(payload AS BLOB))) FROM push_dead"));
}

// A refused row larger than the whole quota (a batch envelope can be) pushes
// out the older letters but stays itself, body whole, to be replayed.
TEST(PushQueueDead, ALetterLargerThanTheQuotaStays) {
    // 1508 bytes against a quota of 1000. A letter that size can never fit, so trimming by bytes
    // alone would drop the very letter just added.
    const std::string large = "{\"x\":\"" + std::string(1'500, 'a') + "\"}";
    const struct {
        const char* name;
        bool by_seal;
    } cases[] = {{"refused by the endpoint", false}, {"unsendable in a batch", true}};
    // A letter can arrive by move_to_dead or from a seal. Both ways have to apply the same limit
    // and spare the newest letter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open(1'000);
        store(*queue, {"{\"old\":\"" + std::string(300, 'o') + "\"}"});
        auto side = file.side();
        ASSERT_TRUE(queue->move_to_dead(side.number("SELECT MAX(id) FROM push_queue"), 413, "too large"));
        if (c.by_seal) {
            // Stored as pending, since sealing looks at waiting records only.
            store(*queue, {large}, true);
            const IdBatchBuilder build = [](std::span<const WaitingRecord> records,
                                            const NextSequence&) -> std::optional<BatchContents> {
                BatchContents out;
                // No envelope is added: the batch consists only of the record to be refused, and
                // the seal still succeeds.
                out.unsendable.push_back({{records[0].id}, "too large for a batch"});
                return out;
            };
            auto sealed = queue->seal_batch(build, 10);
            ASSERT_TRUE(sealed) << sealed.error().chain();
        } else {
            store(*queue, {large});
            ASSERT_TRUE(queue->move_to_dead(side.number("SELECT MAX(id) FROM push_queue"), 413, "too large"));
        }
        // Exactly one letter is left, with its full body. The 310 byte letter from before had to
        // go, as the total was over the quota.
        EXPECT_EQ(side.column("SELECT payload FROM push_dead"), std::vector<std::string>{large});
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// Dead letters 3, 5 and 7, each with its own kind and enqueue time.
std::shared_ptr<PushQueue> queue_with_dead_letters(const QueueFile& file, std::uint64_t quota = 0) {
    {
        // This first queue creates the tables and is closed at the end of the block. The letters
        // are then in the file before the queue handed to the test loads its counters.
        auto created = file.open();
        auto side = file.side();
        side.exec(
            "INSERT INTO push_dead (id, kind, payload, enqueued_ms, failed_ms, status, reason) VALUES"
            " (3, 0, '{\"d\":3}', 300, 1, 500, 'x'), (5, 2, '{\"d\":5}', 500, 1, NULL, 'y'),"
            " (7, 3, '{\"d\":7}', 700, 1, 404, 'z')");
    }
    return file.open(quota);
}

// Replayed letters get new ids behind the rows already queued, even though their enqueue times are
// older. Order in the queue goes by id, not by time.
TEST(PushQueueDead, ReplayMovesChosenLettersBehindTheQueue) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::int64_t>> ids;
        std::vector<std::string> replayed;  // payloads in queue order
        std::vector<std::string> dead_left;
    };
    // No list means all letters, an empty list means none; mixing up the two would replay
    // everything. Unknown ids such as 9 are ignored and repeated ones count once.
    const std::vector<Case> cases = {
        {"5 and 9 of 3, 5 and 7", std::vector<std::int64_t>{5, 9}, {"{\"d\":5}"}, {"3", "7"}},
        {"an id listed twice", std::vector<std::int64_t>{7, 7}, {"{\"d\":7}"}, {"3", "5"}},
        {"no list: all in id order", std::nullopt, {"{\"d\":3}", "{\"d\":5}", "{\"d\":7}"}, {}},
        {"an empty list", std::vector<std::int64_t>{}, {}, {"3", "5", "7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = queue_with_dead_letters(file);
        store(*queue, {"{\"q\":1}"});
        auto replayed = queue->replay_dead(c.ids);
        ASSERT_TRUE(replayed) << replayed.error().chain();
        EXPECT_EQ(*replayed, c.replayed.size());
        auto ready = queue->fetch_ready(100).value();
        ASSERT_EQ(ready.size(), c.replayed.size() + 1);
        EXPECT_EQ(ready[0].payload, "{\"q\":1}");
        for (std::size_t i = 0; i < c.replayed.size(); ++i) {
            EXPECT_EQ(ready[i + 1].payload, c.replayed[i]);
            // Each keeps its first enqueue time and its kind.
            const auto d = std::stoll(c.replayed[i].substr(5, 1));
            // The digit at position 5 of {"d":3} names the letter, and the fixture gave each one a
            // hundred times its digit as enqueue time: 300, 500 and 700.
            EXPECT_EQ(ready[i + 1].enqueued_ms, d * 100);
            EXPECT_EQ(ready[i + 1].kind, d == 3 ? 0 : d == 5 ? 2 : 3);
        }
        auto side = file.side();
        EXPECT_EQ(side.column("SELECT id FROM push_dead ORDER BY id"), c.dead_left);
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// Replayed letters fill the quota's room and no more: past it, the next
// record stored would evict live rows in their place. What does not fit
// stays dead; an empty queue takes one letter, whatever its size.
TEST(PushQueueDead, AReplayStaysWithinTheQueuesQuota) {
    const struct {
        const char* name;
        std::uint64_t quota;
        bool live_row;  // `{"q":1}`, 7 bytes, stored first
        std::uint64_t replayed;
        std::vector<std::string> dead_left;
    } cases[] = {
        {"no quota", 0, true, 3, {}},
        {"room for all three", 28, true, 3, {}},
        {"room for one", 20, true, 1, {"5", "7"}},
        {"a queue already at its quota", 7, true, 0, {"3", "5", "7"}},
        {"an empty queue smaller than a letter", 5, false, 1, {"5", "7"}},
    };
    // Each letter is 7 bytes, like the live row. With a quota of 28, 7 + 21 just fits. With 20,
    // one letter makes 14 and a second would make 21, so 5 and 7 stay dead. With 5 and an empty
    // queue the first letter is taken regardless, and the next is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = queue_with_dead_letters(file, c.quota);
        if (c.live_row) store(*queue, {"{\"q\":1}"});
        auto replayed = queue->replay_dead(std::nullopt);
        ASSERT_TRUE(replayed) << replayed.error().chain();
        EXPECT_EQ(*replayed, c.replayed);
        auto side = file.side();
        EXPECT_EQ(side.column("SELECT id FROM push_dead ORDER BY id"), c.dead_left);
        EXPECT_EQ(counters_of(*queue), counted(side));
        // The live row must still be at the head, which shows that the replay did not evict it to
        // make room.
        if (c.live_row) EXPECT_EQ(queue->fetch_ready(1).value().at(0).payload, "{\"q\":1}");
    }
}

// A replay of many large letters copies them inside the file: the heap
// never holds them all (39 MB here when it did).
TEST(PushQueueDead, AReplayOfManyLargeLettersHoldsNoneOfThemInMemory) {
    constexpr int kLetters = 600;
    constexpr std::size_t kBytes = 65536;
    // Replaying all and replaying a list are measured separately, so that neither form may load
    // the payloads.
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "every other one listed" : "all");
        QueueFile file;
        {
            auto created = file.open();
            // The payloads are built by SQL in the file, not in the test. The enqueue time equals
            // the id, which gives the check on the oldest time below its value of 1.
            file.side().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kLetters) +
                             ") INSERT INTO push_dead (id, kind, payload, enqueued_ms, failed_ms, status, reason) "
                             "SELECT i, 0, '{\"d\":\"' || replace(zeroblob(" +
                             std::to_string(kBytes) + "), x'00', 'x') || '\"}', i, 1, 400, 'r' FROM n");
        }
        auto queue = file.open();
        std::optional<std::vector<std::int64_t>> ids;
        if (listed) {
            ids.emplace();
            // Odd ids from 1 to 599, which is 300 letters.
            for (int i = 1; i <= kLetters; i += 2) ids->push_back(i);
        }
        std::optional<std::size_t> peak;
        {
            // Lives only around the replay, so opening the file and building the id list are not
            // measured. The peak is read before the assertions, which may allocate memory
            // themselves.
            core::test_support::HeapPeak heap;
            auto replayed = queue->replay_dead(ids);
            peak = heap.peak();
            ASSERT_TRUE(replayed) << replayed.error().chain();
            EXPECT_EQ(*replayed, listed ? kLetters / 2u : kLetters * 1u);
        }
        // The limit of 4 MiB has room for about 63 of these letters, far below the 300 or 600 that
        // are moved. Where no peak was measured the check is left out.
        if (peak) EXPECT_LT(*peak, 4u << 20);
        auto side = file.side();
        EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue"), listed ? kLetters / 2 : kLetters);
        EXPECT_EQ(side.number("SELECT MIN(enqueued_ms) FROM push_queue"), 1);
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// The result is the number of letters really deleted, not of ids given: [5, 5] yields 1 and
// unknown ids yield 0. As with a replay, no list means all and an empty list none.
TEST(PushQueueDead, PurgeCountsEachLetterOnce) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::int64_t>> ids;
        std::uint64_t deleted;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"[5, 5]", std::vector<std::int64_t>{5, 5}, 1, {"3", "7"}},
        {"unknown ids", std::vector<std::int64_t>{4, 8}, 0, {"3", "5", "7"}},
        {"an empty list", std::vector<std::int64_t>{}, 0, {"3", "5", "7"}},
        {"no list", std::nullopt, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = queue_with_dead_letters(file);
        EXPECT_EQ(queue->purge_dead(c.ids).value(), c.deleted);
        auto side = file.side();
        EXPECT_EQ(side.column("SELECT id FROM push_dead ORDER BY id"), c.left);
        EXPECT_EQ(counters_of(*queue), counted(side));
    }
}

// A key never set reads as nullopt, so a caller can tell it from a stored number. A second set
// replaces the first value, and negative numbers are kept as they are.
TEST(PushQueueMeta, SetOverwritesAndGetReadsBack) {
    QueueFile file;
    auto queue = file.open();
    EXPECT_EQ(queue->meta_get("backfill_cp2:press-1").value(), std::nullopt);
    ASSERT_TRUE(queue->meta_set("backfill_cp2:press-1", 1700000000000));
    ASSERT_TRUE(queue->meta_set("backfill_cp2:press-1", -5));
    EXPECT_EQ(queue->meta_get("backfill_cp2:press-1").value(), -5);
    // Survives a reopen.
    queue = file.open();
    EXPECT_EQ(queue->meta_get("backfill_cp2:press-1").value(), -5);
}

// An exception from the builder passes through seal_batch to the caller and does not become an
// error result. On its way out the transaction has to be rolled back and the connection freed, or
// each later call would suffer from it.
TEST(PushQueueFailures, ThrowingInsideAnOperationFailsThatCallOnly) {
    QueueFile file;
    auto queue = file.open();
    store(*queue, {"{\"a\":1}"}, true);
    auto throwing = [](std::span<const std::string>, const NextSequence&) -> std::optional<std::vector<BatchEnvelope>> {
        throw std::runtime_error("builder crashed");
    };
    EXPECT_THROW((void)queue->seal_batch(throwing, 10), std::runtime_error);
    // What the crashed job began was rolled back.
    EXPECT_EQ(counters_of(*queue), (CounterValues{0, 1, 7, 0}));
    // A read and then a write on the same queue: both would fail or hang if the exception had left
    // the connection locked or the transaction open.
    auto fetched = queue->fetch_ready(10);
    ASSERT_TRUE(fetched) << fetched.error().message;
    const std::vector<std::string> rows{"{}"};
    auto stored = queue->enqueue(rows, PushRowKind::single, false);
    ASSERT_TRUE(stored) << stored.error().message;
}

}  // namespace
}  // namespace kelm::sinks::push_queue
