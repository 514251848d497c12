// Opening push_queue.db: its layout, older files brought up to date, sealing
// at rest, counters loaded from the file, and the durable and in-memory
// openers.
#include <limits>

#include <gtest/gtest.h>

#include "sinks/push_queue/push_queue.hpp"
#include "sinks/push_queue/push_queue_test_support.hpp"

namespace kelm::sinks::push_queue {
namespace {

using testing::counted;
using testing::counters_of;
using testing::CounterValues;
using testing::QueueFile;
using testing::test_master_key;

// Exercises opening a push queue database and compares what the queue object reports with what a
// second connection reads from the tables. In most tests QueueFile supplies a fresh path, its
// open() runs PushQueueStore::open on a new connection, and side() gives the outside view. Tests
// that need an existing file prepare it in an inner scope, so the preparing handle is gone before
// the open under test. The counters must then equal the SQL counts, whether the file was just
// created, brought up to date or sealed.
TEST(PushQueueStore, NewFileHasTheFullLayoutAndZeroCounters) {
    QueueFile file;
    auto queue = file.open();
    ASSERT_TRUE(queue);
    EXPECT_EQ(counters_of(*queue), (CounterValues{0, 0, 0, 0}));
    EXPECT_TRUE(queue->durable());
    EXPECT_FALSE(queue->block_on_full());

    auto side = file.side();
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('push_queue')"),
              (std::vector<std::string>{"id", "payload", "enqueued_ms", "kind", "pending", "len"}));
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('push_dead')"),
              (std::vector<std::string>{"id", "kind", "payload", "enqueued_ms", "failed_ms", "status", "reason"}));
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('push_meta')"),
              (std::vector<std::string>{"key", "value"}));
    EXPECT_EQ(side.column("SELECT name FROM pragma_index_info('idx_push_pending_id')"),
              (std::vector<std::string>{"pending", "id"}));
    // WAL mode is recorded in the database file itself, so a separate connection sees it without
    // having set it.
    EXPECT_EQ(side.column("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
}

// A file written before rows had kinds, a waiting flag or a length.
void write_oldest_layout(testing::SideDb& side) {
    // The insert order matters: ids run from 1 to 4, and later assertions read kinds and lengths
    // by id. The table lacks the kind, pending and len columns, so opening the file has to add
    // them and derive their values from the payload text alone.
    side.exec(
        "CREATE TABLE push_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL,"
        " enqueued_ms INTEGER NOT NULL);"
        "INSERT INTO push_queue (payload, enqueued_ms) VALUES"
        " ('{\"connector\":\"line-1\",\"records\":[{\"a\":1}],\"sequence\":1}', 10),"
        " ('{\"readings\":[{\"v\":2}],\"sequence\":7,\"tenant\":\"t\"}', 11),"
        " ('{\"machine\":{\"id\":\"pr\u00e9ss\"},\"sequence\":3}', 12),"
        " ('{\"connector\":\"c\",\"records\":[],\"readings\":[],\"sequence\":2}', 13);");
}

TEST(PushQueueStore, OlderFileGetsKindsFlagsAndByteLengths) {
    QueueFile file;
    {
        auto side = file.side();
        write_oldest_layout(side);
    }
    auto queue = file.open();
    ASSERT_TRUE(queue);
    auto side = file.side();
    // hmac envelope, kelmdesk envelope, single record, an envelope matching both patterns.
    EXPECT_EQ(side.column("SELECT kind FROM push_queue ORDER BY id"), (std::vector<std::string>{"2", "3", "0", "2"}));
    // With no row marked as waiting, all four rows count as queued and none as pending, which the
    // counter check below depends on.
    EXPECT_EQ(side.column("SELECT DISTINCT pending FROM push_queue"), (std::vector<std::string>{"0"}));
    // Bytes, not characters: the third payload holds a two-byte letter.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM push_queue WHERE len != LENGTH(CAST(payload AS BLOB))"), 0);
    // SQLite's LENGTH counts characters for TEXT and bytes for a BLOB. The accented letter is one
    // character but two bytes in UTF-8, so len must exceed LENGTH(payload) by exactly 1.
    EXPECT_EQ(side.number("SELECT len - LENGTH(payload) FROM push_queue WHERE id = 3"), 1);
    EXPECT_EQ(counters_of(*queue), counted(side));
    EXPECT_EQ(queue->counters().queued.load(), 4);
}

TEST(PushQueueStore, ReopeningChangesNothing) {
    QueueFile file;
    {
        auto side = file.side();
        write_oldest_layout(side);
    }
    // The first open does the migration and its queue is dropped at once; only the second open
    // below is under test.
    ASSERT_TRUE(file.open());
    auto side = file.side();
    // A length that a second migration would recompute.
    side.exec("UPDATE push_queue SET len = 5 WHERE id = 1");
    // Both snapshots are taken after the migration, so any difference found later comes from the
    // second open.
    const auto columns = side.column("SELECT name FROM pragma_table_info('push_queue')");
    const auto payloads = side.column("SELECT payload FROM push_queue ORDER BY id");
    auto again = file.open();
    ASSERT_TRUE(again);
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('push_queue')"), columns);
    EXPECT_EQ(side.column("SELECT payload FROM push_queue ORDER BY id"), payloads);
    EXPECT_EQ(side.number("SELECT len FROM push_queue WHERE id = 1"), 5);
}

TEST(PushQueueStore, KeyForAPlainFileSealsBothTablesAndRemeasures) {
    QueueFile file;
    {
        auto plain = file.open();
        ASSERT_TRUE(plain);
        const std::vector<std::string> rows{"{\"n\":1}", "{\"n\":2}"};
        ASSERT_TRUE(plain->enqueue(rows, PushRowKind::single, false));
        // Ids start at 1, so this moves the first payload to push_dead and leaves the second in
        // push_queue. Each table then holds one plain row for the keyed open to seal.
        ASSERT_TRUE(plain->move_to_dead(1, 400, "bad"));
    }
    auto side = file.side();
    // Only the second payload is still queued here, so this sum is the 7 bytes of {"n":2}.
    const auto plain_bytes = side.number("SELECT SUM(len) FROM push_queue");

    auto queue = file.open(0, test_master_key());
    ASSERT_TRUE(queue);
    // UNION ALL keeps equal rows. A plain UNION would merge the two identical prefixes into one
    // and hide which table had been sealed.
    EXPECT_EQ(side.column("SELECT substr(payload, 1, 5) FROM push_queue UNION ALL "
                          "SELECT substr(payload, 1, 5) FROM push_dead"),
              (std::vector<std::string>{"enc1:", "enc1:"}));
    // The sealed text is longer than the plain text, so the byte counter has to grow past 7. A len
    // left at its plain value would fail here.
    EXPECT_GT(queue->counters().bytes.load(), plain_bytes);
    EXPECT_EQ(counters_of(*queue), counted(side));

    // Reading through the queue gives back the plain payloads, which shows that sealing rows
    // already in the file did not alter their content.
    auto ready = queue->fetch_ready(10);
    ASSERT_TRUE(ready) << ready.error().chain();
    ASSERT_EQ(ready->size(), 1u);
    EXPECT_EQ(ready->front().payload, "{\"n\":2}");
    auto dead = queue->list_dead(10, 0);
    ASSERT_TRUE(dead) << dead.error().chain();
    ASSERT_EQ(dead->size(), 1u);
    EXPECT_EQ(dead->front().payload, "{\"n\":1}");
}

// Each case leaves exactly one sealed value in one table and none in the other, so the error must
// name the right table and a count of 1. The refusal therefore has to look at dead letters as well
// as at queued rows.
TEST(PushQueueStore, SealedFileWithoutTheKeyIsRefused) {
    struct Case {
        const char* name;
        const char* table;
    };
    for (const Case& c : {Case{"sealed queue row", "push_queue"}, Case{"sealed dead letter", "push_dead"}}) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        {
            auto sealed = file.open(0, test_master_key());
            ASSERT_TRUE(sealed);
            const std::vector<std::string> rows{"{\"n\":1}"};
            ASSERT_TRUE(sealed->enqueue(rows, PushRowKind::single, false));
            // Moving the only row away empties push_queue, so the error can come only from
            // push_dead.
            if (std::string(c.table) == "push_dead") ASSERT_TRUE(sealed->move_to_dead(1, std::nullopt, "gone"));
        }
        // QueueFile::open would record a test failure and return null when the store refuses the
        // file, so the store is opened directly here to get at the error.
        auto connection = db::Connection::open(file.path);
        ASSERT_TRUE(connection);
        auto opened = PushQueueStore::open(std::move(*connection), 0, true, nullptr);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message,
                  std::string(c.table) +
                      ".payload holds 1 encrypted value(s) but KELM_MASTER_KEY is not set; set the master key the "
                      "database was written with");
    }
}

// One megabyte is 1048576 bytes (2^20). The largest count that still fits is 2^44 - 1, giving 2^64
// - 2^20 bytes. One more would be 2^64, which wraps to 0 in 64 bits, so the result has to stop at
// the maximum instead.
TEST(PushQueueStore, QuotaInBytesSaturates) {
    struct Case {
        std::uint64_t mb;
        std::uint64_t bytes;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c :
         {Case{0, 0}, Case{1, 1048576}, Case{500, 524288000}, Case{kMax / 1048576, (kMax / 1048576) * 1048576},
          Case{kMax / 1048576 + 1, kMax}, Case{kMax, kMax}}) {
        EXPECT_EQ(push_quota_bytes(c.mb), c.bytes) << c.mb;
    }
}

// The same file is opened once per policy, which also shows that the policy comes from the call
// and not from the file. The quota argument is in megabytes: 2 becomes 2097152 bytes.
TEST(PushQueueStore, DurableOpenerAppliesPolicyAndNamesTheFileOnFailure) {
    QueueFile file;
    for (auto policy : {OverflowPolicy::EvictOldest, OverflowPolicy::Block}) {
        auto queue = open_durable_push_queue(file.path, 2, policy, nullptr);
        ASSERT_TRUE(queue) << queue.error().chain();
        EXPECT_EQ((*queue)->quota_bytes(), 2u * 1048576);
        EXPECT_TRUE((*queue)->durable());
        EXPECT_EQ((*queue)->block_on_full(), policy == OverflowPolicy::Block);
    }

    // SQLite creates a missing database file but not a missing parent directory, so this path
    // fails to open.
    const auto missing = (file.dir / "no-such-dir" / "push_queue.db").string();
    auto refused = open_durable_push_queue(missing, 1, OverflowPolicy::EvictOldest, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "durable push queue is enabled (connector.push_queue) but " + missing +
                                           " cannot be opened: Failed to open push-queue DB: cannot open " + missing +
                                           ": unable to open database file");

    // A sealed file without its key: the same lead, the sealing message after.
    {
        // The file has no rows yet, so the one stored here is the single encrypted value the
        // message below counts.
        auto sealed = file.open(0, test_master_key());
        const std::vector<std::string> rows{"{}"};
        ASSERT_TRUE(sealed->enqueue(rows, PushRowKind::single, false));
    }
    auto no_key = open_durable_push_queue(file.path, 1, OverflowPolicy::EvictOldest, nullptr);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message,
              "durable push queue is enabled (connector.push_queue) but " + file.path +
                  " cannot be opened: push_queue.payload holds 1 encrypted value(s) but KELM_MASTER_KEY is not set; "
                  "set the master key the database was written with");
}

// The in-memory queue takes no path, policy or key from the caller, so its fixed quota and
// evicting behaviour are checked here.
TEST(PushQueueStore, VolatileQueueIsInMemoryWithItsOwnQuota) {
    auto queue = open_volatile_push_queue();
    ASSERT_TRUE(queue);
    EXPECT_FALSE(queue->durable());
    EXPECT_FALSE(queue->block_on_full());
    EXPECT_EQ(queue->quota_bytes(), 16u * 1024 * 1024);
    EXPECT_EQ(queue->master_key(), nullptr);

    // Over 16 MiB the oldest rows go.
    const std::vector<std::string> big{testing::payload_of(10u * 1024 * 1024, 'a')};
    // The value returned by enqueue is the number of rows evicted to make room. 10 MiB fits within
    // 16 MiB, so it is 0.
    ASSERT_EQ(queue->enqueue(big, PushRowKind::single, false).value(), 0u);
    const std::vector<std::string> more{testing::payload_of(7u * 1024 * 1024, 'b')};
    // 10 + 7 = 17 MiB is over the quota, so the older 10 MiB row is evicted and the byte counter
    // ends at 7 MiB.
    EXPECT_EQ(queue->enqueue(more, PushRowKind::single, false).value(), 1u);
    EXPECT_EQ(queue->counters().bytes.load(), 7 * 1024 * 1024);
}

}  // namespace
}  // namespace kelm::sinks::push_queue
