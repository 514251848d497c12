/*
 * Drives TelemetryStore against a real database file and checks it from both sides. Each fixture
 * test gets its own directory; the store opens data.db there, while a SideDb connection prepares
 * older or odd contents, or reads the raw columns that the store's own reads would decode. The
 * tests run from layout and upgrade on open, through sealing and batch inserts, to the reads and
 * their paging. Wherever a SideDb creates the table itself, it must do so before the store opens
 * the file.
 */
#include "telemetry/telemetry_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/sealed.hpp"
#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::telemetry {
namespace {

using secrets::testing::key_from;
using secrets::testing::TempDir;
using testing::raw_row;
using testing::row_at;
using testing::SideDb;

// The two secrets give different keys, so a test can seal a row under one and try to open it under
// the other.
constexpr std::string_view kSecretA = "correct horse battery staple one";
constexpr std::string_view kSecretB = "another master secret entirely";

class TelemetryStoreTest : public ::testing::Test {
protected:
    // `dir` must stay declared before `path`: members are initialised in declaration order, and
    // `path` is built from `dir`.
    TempDir dir;
    std::string path = (dir / "data.db").string();

    TelemetryStore open_plain() { return TelemetryStore::open(path, nullptr).value(); }
};

TEST_F(TelemetryStoreTest, NewDatabaseHasTheLayoutWithTsMsLastAndBothIndexes) {
    auto store = open_plain();
    SideDb side(path);
    // Ordering by cid gives the columns in table order. ts_ms has to come last because SQLite adds
    // a column to an existing table at the end, so new and upgraded files agree.
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('telemetry') ORDER BY cid"),
              (std::vector<std::string>{"id", "device_id", "source", "timestamp", "state", "data_json", "ts_ms"}));
    // dflt_value holds the default as SQL text, hence the string "0" and not a number.
    EXPECT_EQ(side.column("SELECT dflt_value FROM pragma_table_info('telemetry') WHERE name = 'ts_ms'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(side.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY name"),
              (std::vector<std::string>{"idx_device_ts", "idx_obs_metric_time", "idx_ts"}));
    // WAL mode is recorded in the database file, so a second connection sees what the store has
    // set.
    EXPECT_EQ(side.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(TelemetryStoreTest, OlderLayoutGetsTsMsFromItsTimestampTextAndLosesOldIndexes) {
    {
        // The inner scope ends this connection before the store opens the file and changes its
        // layout.
        SideDb side(path);
        side.exec(
            "CREATE TABLE telemetry (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, source TEXT NOT "
            "NULL, timestamp TEXT NOT NULL, state TEXT NOT NULL, data_json TEXT NOT NULL);"
            "CREATE INDEX idx_device_time ON telemetry(device_id, timestamp);"
            "CREATE INDEX idx_timestamp ON telemetry(timestamp);"
            "INSERT INTO telemetry (device_id, source, timestamp, state, data_json) VALUES "
            "('a', 's', '2024-01-01T00:00:00.250+00:00', '\"idle\"', '{}'),"
            "('b', 's', '1970-01-01T00:00:01Z', '\"idle\"', '{}'),"
            // Texts SQLite cannot read as a time count as the oldest.
            "('c', 's', '10000-01-01T00:00:00+00:00', '\"idle\"', '{}'),"
            "('d', 's', 'garbage', '\"idle\"', '{}'),"
            "('e', 's', '', '\"idle\"', '{}');");
    }
    auto store = open_plain();
    SideDb side(path);
    // 2024-01-01 is 1704067200 s after the epoch, so with .250 it becomes 1704067200250, and one
    // second past the epoch becomes 1000. Year 10000 lies beyond SQLite's last year, 9999, and
    // gives 0 like the garbage and the empty text.
    EXPECT_EQ(side.column("SELECT ts_ms FROM telemetry ORDER BY id"),
              (std::vector<std::string>{"1704067200250", "1000", "0", "0", "0"}));
    // The list is exact, so it also proves that idx_device_time and idx_timestamp are gone.
    EXPECT_EQ(side.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_device_ts", "idx_obs_metric_time", "idx_ts"}));
}

TEST_F(TelemetryStoreTest, OpeningAgainChangesNothing) {
    {
        auto store = open_plain();
        ASSERT_TRUE(store.insert_batch(std::vector{row_at("a", 5)}));
    }
    SideDb side(path);
    // sqlite_master keeps the text of each CREATE statement, so a table or index rebuilt in
    // another form would show up here.
    auto before = side.column("SELECT sql FROM sqlite_master ORDER BY name");
    auto again = open_plain();
    EXPECT_EQ(side.column("SELECT sql FROM sqlite_master ORDER BY name"), before);
    // row_at leaves the timestamp text empty, which the upgrade reads as 0. A second open that
    // converted the texts again would therefore turn this 5 into 0.
    EXPECT_EQ(side.column("SELECT ts_ms FROM telemetry"), std::vector<std::string>{"5"});
}

TEST_F(TelemetryStoreTest, AFileThatCannotBeCreatedIsReportedWithTheSqliteCause) {
    // SQLite creates a missing file but not a missing directory, so the open fails on every
    // platform alike.
    auto store = TelemetryStore::open((dir / "missing" / "data.db").string(), nullptr);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "Failed to open SQLite database");
    EXPECT_EQ(store.error().causes, std::vector<std::string>{"unable to open database file"});
}

TEST_F(TelemetryStoreTest, PlainPayloadsAreSealedWhenAKeyArrivesAndSealedOnesNeedTheKey) {
    const std::string plain = row_at("a", 7).data_json;
    { ASSERT_TRUE(open_plain().insert_batch(std::vector{row_at("a", 7)})); }
    auto key = key_from(kSecretA);
    {
        auto sealed = TelemetryStore::open(path, key).value();
        SideDb side(path);
        // Read through the side connection, the column shows what is on disk, before the store
        // opens the payload.
        auto stored = side.column("SELECT data_json FROM telemetry").at(0);
        EXPECT_TRUE(stored.starts_with("enc1:" + key->key_id + ":")) << stored;
        auto rows = sealed.range_after(0, 100, {}, std::nullopt, 10).value();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].data_json, plain);
    }
    // Without the key the open itself is refused, so a caller learns of it before the first read.
    auto refused = TelemetryStore::open(path, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("KELM_MASTER_KEY is not set"), std::string::npos) << refused.error().message;
}

TEST_F(TelemetryStoreTest, ABatchWithOneFailingRowLeavesNoRowOfIt) {
    auto store = open_plain();
    SideDb side(path);
    // RAISE(ABORT) undoes only the failing statement and keeps the transaction open. Row "a",
    // inserted just before, disappears only if the store rolls the whole batch back. The trigger
    // needs the table, so the store is opened first.
    side.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON telemetry WHEN NEW.device_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    ASSERT_TRUE(store.insert_batch(std::vector{row_at("ok", 1)}));
    auto r = store.insert_batch(std::vector{row_at("a", 2), row_at("bad", 3), row_at("b", 4)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to insert telemetry");
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"refused row"});
    EXPECT_EQ(side.column("SELECT device_id FROM telemetry"), std::vector<std::string>{"ok"});
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(store.insert_batch(std::vector{row_at("c", 5)}));
    // The two rows are "ok" from before the failed batch and "c" from after it.
    EXPECT_EQ(side.count(), 2);
}

TEST_F(TelemetryStoreTest, AHolderThatFailedByAnExceptionLeavesEveryLaterStatementWorking) {
    auto store = open_plain();
    try {
        // The lock is destroyed as the exception unwinds the block. Later calls take the same
        // connection and must be neither blocked nor refused because of how the holder ended.
        auto lock = store.connection().lock().value();
        throw std::runtime_error("failed while holding the connection");
    } catch (const std::runtime_error&) {
    }
    auto r = store.insert_batch(std::vector{row_at("a", 1)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(store.latest_records(5));
    EXPECT_TRUE(store.device_ids());
}

TEST_F(TelemetryStoreTest, LatestRecordsNewestFirstTiesByHigherIdAndNonJsonLeftOut) {
    auto store = open_plain();
    ASSERT_TRUE(store.insert_batch(std::vector{raw_row("a", 10, R"({"n":1})"), raw_row("b", 30, R"({"n":2})"),
                                               raw_row("c", 20, "not json"), raw_row("d", 30, R"({"n":3})"),
                                               raw_row("e", 5, R"({"n":4})")}));
    struct Case {
        std::uint64_t limit;
        std::vector<int> ns;
    };
    // Newest first, the rows are n=3 and n=2 (both at 30, higher id first), "not json" at 20, n=1
    // and n=4. The limit counts rows before the non-JSON one is dropped: limit 3 reads that row
    // too and still gives only {3, 2}.
    for (const Case& c : {Case{0, {}}, Case{2, {3, 2}}, Case{3, {3, 2}}, Case{10, {3, 2, 1, 4}}}) {
        auto got = store.latest_records(c.limit).value();
        std::vector<int> ns;
        for (const auto& v : got) ns.push_back(v.at("n").get<int>());
        EXPECT_EQ(ns, c.ns) << "limit " << c.limit;
    }
}

TEST_F(TelemetryStoreTest, ARowSealedUnderAnotherKeyFailsTheWholeRead) {
    auto a = key_from(kSecretA);
    auto b = key_from(kSecretB);
    {
        auto store = TelemetryStore::open(path, a).value();
        ASSERT_TRUE(store.insert_batch(std::vector{
            raw_row("a", 1, secrets::seal_text(a->data_key, a->key_id, kTelemetryDataLabel, R"({"n":1})"))}));
    }
    // Opening under the other key succeeds; the mismatch shows only when a row is read.
    auto other = TelemetryStore::open(path, b).value();
    // A payload that cannot be opened is an error, unlike text that is not JSON, which this read
    // leaves out.
    EXPECT_FALSE(other.latest_records(10));
    EXPECT_FALSE(other.range_after(0, 10, {}, std::nullopt, 10));
}

// A file whose ts_ms and data_json take any type: a value of another type
// fails every read that meets it, instead of reading as a converted value.
TEST_F(TelemetryStoreTest, AColumnOfAnotherTypeFailsEveryReadOfItsRow) {
    {
        SideDb side(path);
        // data_json and ts_ms have no declared type, so SQLite stores each value as given. With a
        // TEXT column the number 42 would be converted to text and the type check would have
        // nothing to catch.
        side.exec(
            "CREATE TABLE telemetry (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, source TEXT NOT "
            "NULL, timestamp TEXT NOT NULL, state TEXT NOT NULL, data_json, ts_ms);");
    }
    auto store = open_plain();
    SideDb side(path);
    // ts_ms and data_json are SQL expressions pasted into the INSERT below, not values to bind,
    // which is why the texts carry their own quotes.
    struct Case {
        std::string ts_ms;
        std::string data_json;
        std::string error;
    };
    // The index is the column's place in the reads' select list, with ts_ms at 0 and data_json at
    // 2. The CAST gives a value whose type is text but whose byte FF is not UTF-8, so it passes
    // the type check and must fail the next one.
    const std::vector<Case> cases = {
        {"1700000000000.5", "'{}'", "Invalid column type Real at index: 0, name: ts_ms"},
        {"1.5", "'{}'", "Invalid column type Real at index: 0, name: ts_ms"},
        {"5", "NULL", "Invalid column type Null at index: 2, name: data_json"},
        {"5", "42", "Invalid column type Integer at index: 2, name: data_json"},
        {"5", "x'FF'", "Invalid column type Blob at index: 2, name: data_json"},
        {"5", "CAST(x'FF' AS TEXT)", "Invalid UTF-8 text at index: 2, name: data_json"},
    };
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The good row has ts_ms 1 and the bad one a higher value, so a read in time order has already
    // decoded a row when it fails.
    for (const auto& c : cases) {
        // A good row beside the bad one: nothing of the read is handed on.
        side.exec("DELETE FROM telemetry;"
                  "INSERT INTO telemetry (device_id, source, timestamp, state, data_json, ts_ms) VALUES "
                  "('m', 's', '', '\"idle\"', '{\"n\":1}', 1),"
                  "('m', 's', '', '\"idle\"', " + c.data_json + ", " + c.ts_ms + ");");
        const std::string label = c.ts_ms + " / " + c.data_json;
        // The full 64-bit range makes sure that the window never filters out the bad row.
        const auto chunk = store.range_after(kMin, kMax, {}, std::nullopt, 500);
        ASSERT_FALSE(chunk) << label;
        EXPECT_EQ(chunk.error().message, c.error) << label;
        const auto device_chunk = store.range_after(kMin, kMax, {}, "m", 500);
        ASSERT_FALSE(device_chunk) << label;
        EXPECT_EQ(device_chunk.error().message, c.error) << label;
        const std::vector<std::pair<const char*, Result<std::vector<nlohmann::json>>>> reads = {
            {"latest_records", store.latest_records(10)},
            {"device_latest", store.device_latest("m", 10)},
            {"device_range", store.device_range("m", kMin, kMax, 10)},
        };
        for (const auto& [name, read] : reads) {
            ASSERT_FALSE(read) << name << " " << label;
            EXPECT_EQ(read.error().message, c.error) << name << " " << label;
        }
    }
}

// The values of any read over ts_ms, id and data_json: a time range of one
// device here, opened under the store's key.
TEST_F(TelemetryStoreTest, DecodeOpensEachRowAndLeavesOutWhatIsNotJson) {
    auto a = key_from(kSecretA);
    auto b = key_from(kSecretB);
    const auto sealed = [](const auto& key, const std::string& text) {
        return secrets::seal_text(key->data_key, key->key_id, kTelemetryDataLabel, text);
    };
    // A stored record deeper than outside JSON may be (one from XML) is a
    // record like any other.
    const std::string deep = R"({"d":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto store = TelemetryStore::open(path, a).value();
    // For m1 this stores n=1 sealed under `a`, text that is not JSON, a plain n=4, the deep
    // record, and at 6 a row sealed under `b`. The m2 row at 3 must be kept out by the query.
    ASSERT_TRUE(store.insert_batch(std::vector{raw_row("m1", 1, sealed(a, R"({"n":1})")), raw_row("m1", 2, "not json"),
                                               raw_row("m2", 3, R"({"n":9})"), raw_row("m1", 4, R"({"n":4})"),
                                               raw_row("m1", 5, deep), raw_row("m1", 6, sealed(b, R"({"n":6})"))}));
    const auto read = [&](std::int64_t to) {
        // The lock is declared before the query, so the query is destroyed first, while the
        // connection is still held.
        auto lock = store.connection().lock().value();
        auto query = lock.prepare(
                             "SELECT ts_ms, id, data_json FROM telemetry WHERE device_id = ?1 AND ts_ms <= ?2 "
                             "ORDER BY ts_ms, id")
                         .value();
        query.bind_view(1, "m1").bind(2, to);
        return TelemetryRow::decode(query, a.get());
    };
    const auto values = read(5);
    ASSERT_TRUE(values) << values.error().message;
    // Up to 5 the query meets four m1 rows; the one at 2 is dropped, which leaves three values in
    // time order.
    EXPECT_EQ(*values, (std::vector<nlohmann::json>{{{"n", 1}}, {{"n", 4}}, nlohmann::json::parse(deep)}));
    // A row that does not open ends the whole read.
    EXPECT_FALSE(read(6));
}

// Pages through the window with the cursor of the last row, as backfill does.
std::vector<std::int64_t> page_ids(const TelemetryStore& store, std::int64_t from, std::int64_t to,
                                   const std::optional<std::string>& device, std::int64_t page) {
    std::vector<std::int64_t> ids;
    TelemetryCursor cursor;
    for (;;) {
        auto rows = store.range_after(from, to, cursor, device, page).value();
        for (const auto& r : rows) ids.push_back(r.id);
        // A short page ends the walk. When the rows fill the last page exactly, one more read
        // returns none and ends it: 12 rows in pages of 3 take five reads. `page` must be at least
        // 1, or back() below would meet an empty vector.
        if (static_cast<std::int64_t>(rows.size()) < page) return ids;
        // The id is needed beside the time: with ts_ms alone, a page ending among equal timestamps
        // would lose or repeat the rest of them.
        cursor = {rows.back().ts_ms, rows.back().id};
    }
}

TEST_F(TelemetryStoreTest, KeysetPagesNeitherLoseNorRepeatRowsSharingATimestamp) {
    auto store = open_plain();
    // ids 1..12; many rows share ts 100, inserted out of time order.
    std::vector<TelemetryRow> rows = {row_at("a", 100), row_at("b", 50),  row_at("a", 100), row_at("b", 100),
                                      row_at("a", 200), row_at("a", 100), row_at("b", 100), row_at("a", 99),
                                      row_at("b", 300), row_at("a", 100), row_at("b", 200), row_at("a", 100)};
    ASSERT_TRUE(store.insert_batch(rows));
    struct Case {
        std::int64_t from, to;
        std::optional<std::string> device;
        std::vector<std::int64_t> ids;
    };
    // In time order the ids are 2 (at 50), 8 (at 99), seven rows at 100 by id, 5 and 11 (at 200),
    // then 9 (at 300). The last window lies between 100 and 200 and is empty.
    const std::vector<Case> cases = {
        {0, 1000, std::nullopt, {2, 8, 1, 3, 4, 6, 7, 10, 12, 5, 11, 9}},
        {100, 200, std::nullopt, {1, 3, 4, 6, 7, 10, 12, 5, 11}},  // both ends inclusive
        {0, 1000, "a", {8, 1, 3, 6, 10, 12, 5}},
        {101, 199, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Small pages break inside the seven rows at 100, while 100 takes everything in one read;
        // the ids must come out the same.
        for (std::int64_t page : {1, 2, 3, 5, 100}) {
            EXPECT_EQ(page_ids(store, c.from, c.to, c.device, page), c.ids)
                << c.from << ".." << c.to << " " << c.device.value_or("*") << " page " << page;
        }
    }
}

}  // namespace
}  // namespace kelm::telemetry
