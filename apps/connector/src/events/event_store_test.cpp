/*
 * Exercises the event store on real SQLite databases, in memory or in a temporary directory,
 * together with the retention task and the start-up installation. File tests write through a store
 * and read the rows again over a second connection, so what lies on disk is checked apart from
 * what a query answers. Event times mostly start from one fixed instant, which keeps the expected
 * order and cutoffs exact. Log lines are captured under the logger name that the retention code
 * writes to.
 */
#include "events/event_store.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "db/connection.hpp"
#include "events/event_retention.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::events {
namespace {

using nlohmann::json;
using secrets::testing::TempDir;
using secrets::testing::test_key;

// 24 × 3,600 × 1,000 milliseconds.
constexpr std::int64_t kDayMs = 86'400'000;
// 2026-03-02T02:31:12.000Z
constexpr std::int64_t kBaseMs = 1'772'418'672'000;

// Subject and correlation id stay unset, so their columns are NULL unless a test fills them in.
BusinessEvent event_at(std::string id, std::int64_t occurred_ms, std::string type = "payment.confirmed") {
    BusinessEvent e;
    e.event_id = std::move(id);
    e.type = std::move(type);
    e.source = "shop";
    e.occurred_at = core::Instant::from_unix_millis(occurred_ms);
    e.data = {{"amount", 10}};
    return e;
}

// What a row of `events.db` holds, read past the store.
struct Row {
    std::string json;
    std::int64_t stored_ms = 0;
    std::int64_t occurred_ms = 0;
    std::optional<std::string> subject;
    std::optional<std::string> correlation_id;
};

// Opens its own connection without a key, so sealed text comes back as it is stored. Ordering by
// id gives the rows in the order they were inserted.
std::vector<Row> raw_rows(const std::filesystem::path& file) {
    auto connection = db::Connection::open(file.string()).value();
    auto db = connection->lock().value();
    auto stmt =
        db.prepare("SELECT json, stored_ms, occurred_ms, subject, correlation_id FROM events ORDER BY id").value();
    std::vector<Row> rows;
    // value() throws on a failed step, so an SQLite error ends the test instead of looking like
    // the end of the rows.
    while (stmt.step().value())
        rows.push_back({stmt.text(0), stmt.int64(1), stmt.int64(2), stmt.opt_text(3), stmt.opt_text(4)});
    return rows;
}

std::vector<std::string> ids_of(const std::vector<json>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.at("event_id").get<std::string>());
    return ids;
}

// Each call of open makes a new store on the same file, which lets a test reopen it with another
// key. The member dir must stay declared before file, whose initializer uses it.
struct FileStore {
    TempDir dir;
    std::filesystem::path file = dir / "events.db";
    std::shared_ptr<EventStore> open(secrets::MasterKeyRef key = nullptr) const {
        return EventStore::open_file(file, std::move(key)).value();
    }
};

TEST(EventStore, AnEventStoredTwiceKeepsItsFirstCopy) {
    FileStore f;
    auto store = f.open();
    auto first = event_at("e1", kBaseMs);
    EXPECT_EQ(store->insert(first), true);
    // The copy keeps the id but changes the data and the subject, so an overwrite would show both
    // in the JSON and in a search column.
    auto second = first;
    second.data = {{"amount", 99}};
    second.subject = "order-1";
    EXPECT_EQ(store->insert(second), false);
    const auto rows = raw_rows(f.file);
    ASSERT_EQ(rows.size(), 1U);
    // Without a key the column holds exactly the compact text of the envelope, with no storing
    // time in it.
    EXPECT_EQ(rows[0].json, first.to_json().dump());
    EXPECT_EQ(rows[0].subject, std::nullopt);
    EXPECT_EQ(rows[0].correlation_id, std::nullopt);
    const auto kept = store->query({}).value();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].at("data"), (json{{"amount", 10}}));
}

TEST(EventStore, RowsKeepMillisecondsAndClearSearchColumns) {
    FileStore f;
    auto event = event_at("e1", kBaseMs);
    // kBaseMs falls on a whole second, so this is 999.999999 ms past it: cutting gives 999,
    // rounding would give 1000.
    event.occurred_at.nanos = 999'999'999;
    event.subject = "guest-7";
    event.correlation_id = "stay-3";
    {
        // The inner scope lets go of the keyless store before the file is opened again with a key.
        auto plain = f.open();
        ASSERT_TRUE(plain->insert(event).value());
    }
    // This open seals e1, which is already there, while e2 below is sealed by its own insert; the
    // loop then expects the same from both rows.
    auto sealed = f.open(test_key());
    event.event_id = "e2";
    ASSERT_TRUE(sealed->insert(event).value());
    const auto rows = raw_rows(f.file);
    ASSERT_EQ(rows.size(), 2U);
    for (const auto& row : rows) {
        // The sub-millisecond digits are cut, never rounded.
        EXPECT_EQ(row.occurred_ms, kBaseMs + 999);
        EXPECT_EQ(row.subject, "guest-7");
        EXPECT_EQ(row.correlation_id, "stay-3");
        // Reopening with the key sealed the first row too.
        EXPECT_EQ(row.json.rfind("enc1:", 0), 0U) << row.json;
    }
}

// One set of four events serves all the cases. b and c share a millisecond and c is stored later,
// so the unfiltered order is d, c, b, a and each filter must keep that relative order. The case
// with the quote would match all four if the text were pasted into the SQL; as a bound value it
// equals no type.
TEST(EventStore, QueriesFilterOrderAndLimit) {
    auto store = EventStore::in_memory().value();
    auto with = [](std::string id, std::int64_t at, std::string type, std::optional<std::string> subject,
                   std::optional<std::string> corr, std::string source) {
        auto e = event_at(std::move(id), at, std::move(type));
        e.subject = std::move(subject);
        e.correlation_id = std::move(corr);
        e.source = std::move(source);
        return e;
    };
    for (const auto& e : {with("a", kBaseMs, "payment.confirmed", "o1", "c1", "shop"),
                          with("b", kBaseMs + 1, "ticket.sold", "o2", "c1", "gate"),
                          with("c", kBaseMs + 1, "payment.confirmed", "o1", "c2", "shop"),
                          with("d", kBaseMs + 2, "payment.confirmed", std::nullopt, std::nullopt, "gate")})
        ASSERT_TRUE(store->insert(e).value());
    // Turns milliseconds into the instants that the from and to bounds take.
    const auto at = [](std::int64_t ms) { return core::Instant::from_unix_millis(ms); };
    struct Case {
        std::string_view name;
        EventQuery query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        // Equal times: the one stored later comes first.
        {"everything, newest first", {}, {"d", "c", "b", "a"}},
        {"empty texts filter nothing", {.type = "", .subject = "", .correlation_id = "", .source = ""},
         {"d", "c", "b", "a"}},
        {"type", {.type = "ticket.sold"}, {"b"}},
        {"subject", {.subject = "o1"}, {"c", "a"}},
        {"correlation id", {.correlation_id = "c1"}, {"b", "a"}},
        {"source", {.source = "gate"}, {"d", "b"}},
        {"all four", {.type = "payment.confirmed", .subject = "o1", .correlation_id = "c2", .source = "shop"}, {"c"}},
        {"from equal to to: that millisecond", {.from = at(kBaseMs + 1), .to = at(kBaseMs + 1)}, {"c", "b"}},
        {"from inclusive", {.from = at(kBaseMs + 2)}, {"d"}},
        {"to inclusive", {.to = at(kBaseMs)}, {"a"}},
        {"limit 0 counts as 1", {.limit = 0}, {"d"}},
        {"limit 2", {.limit = 2}, {"d", "c"}},
        {"a quote stays a value", {.type = "x' OR '1'='1"}, {}},
    };
    for (const auto& c : cases) {
        // Names the case in the failure output, since all of them share the same assertions.
        SCOPED_TRACE(c.name);
        auto found = store->query(c.query);
        ASSERT_TRUE(found.has_value()) << found.error().chain();
        EXPECT_EQ(ids_of(*found), c.ids);
    }
}

TEST(EventStore, EveryEnvelopeCarriesItsStoredTime) {
    auto store = EventStore::in_memory().value();
    // Taken before the insert as a lower bound: the storing time comes from the real clock and
    // can't be given in advance.
    const auto before = core::Instant::now().unix_millis();
    ASSERT_TRUE(store->insert(event_at("e1", kBaseMs)).value());
    const auto got = store->query({}).value();
    ASSERT_EQ(got.size(), 1U);
    auto expected = event_at("e1", kBaseMs).to_json();
    const auto stored_at = got[0].at("stored_at").get<std::string>();
    // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    ASSERT_EQ(stored_at.size(), 24U) << stored_at;
    // Index 19 comes right after the 19 characters of the date and time down to the seconds.
    EXPECT_EQ(stored_at[19], '.');
    EXPECT_EQ(stored_at.back(), 'Z');
    EXPECT_GE(core::parse_rfc3339_strict(stored_at).value().unix_millis(), before);
    // The storing time is copied from the answer once it has been checked, so that the last
    // comparison covers the rest of the envelope exactly.
    expected["stored_at"] = stored_at;
    EXPECT_EQ(got[0], expected);
}

// Data as deep as a request body may be (the envelope adds a level): every
// event the store took reads back.
TEST(EventStore, DeeplyNestedDataReadsBack) {
    // 126 and 127 test the edge: with the envelope's own object around it, data of depth 127 makes
    // 128 levels.
    for (const int depth : {1, 126, 127}) {
        auto store = EventStore::in_memory().value();
        auto event = event_at("e1", kBaseMs);
        json data = 1;
        // Each pass wraps the value in one more array, so depth 2 gives [[1]].
        for (int i = 0; i < depth; ++i) data = json::array({std::move(data)});
        event.data = data;
        ASSERT_TRUE(store->insert(event).value()) << depth;
        const auto got = store->query({});
        ASSERT_TRUE(got) << depth << ": " << got.error().chain();
        ASSERT_EQ(got->size(), 1U);
        EXPECT_EQ(got->at(0).at("data"), data) << depth;
    }
}

TEST(EventStore, AQueryAnswersAtMostFiveHundred) {
    auto store = EventStore::in_memory().value();
    // 501 is one more than the largest page, so a missing cap would show as 501 rows.
    for (int i = 0; i < 501; ++i) ASSERT_TRUE(store->insert(event_at("e" + std::to_string(i), kBaseMs + i)).value());
    EXPECT_EQ(store->query({.limit = 1000}).value().size(), 500U);
    EXPECT_EQ(store->query({.limit = 500}).value().size(), 500U);
    // An empty query takes the default limit of 100, not the maximum.
    EXPECT_EQ(store->query({}).value().size(), 100U);
}

TEST(EventStore, SealingAtReopenKeepsWhatQueriesAnswer) {
    FileStore f;
    {
        auto plain = f.open();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(plain->insert(event_at("e" + std::to_string(i), kBaseMs + i)).value());
    }
    // The answer of a keyless store, kept as the reference for the sealed one below.
    const auto before = f.open()->query({}).value();
    // A plain row is a JSON object and starts with a brace; a sealed one starts with "enc1:".
    for (const auto& row : raw_rows(f.file)) EXPECT_EQ(row.json.front(), '{');
    auto sealed = f.open(test_key());
    EXPECT_TRUE(sealed->sealed());
    for (const auto& row : raw_rows(f.file)) EXPECT_EQ(row.json.rfind("enc1:", 0), 0U);
    // The comparison includes stored_at, so sealing must leave the storing time as it was, besides
    // the content and the order.
    EXPECT_EQ(sealed->query({}).value(), before);
}

TEST(EventStore, ASealedTableOpensWithoutTheKeyButItsQueriesFail) {
    FileStore f;
    // The store is a temporary that ends with this statement; what remains is a file with one
    // sealed row.
    ASSERT_TRUE(f.open(test_key())->insert(event_at("sealed", kBaseMs)).value());
    auto keyless = EventStore::open_file(f.file, nullptr);
    ASSERT_TRUE(keyless.has_value()) << keyless.error().chain();
    // Inserts go on, in plain text beside the sealed row.
    EXPECT_TRUE((*keyless)->insert(event_at("plain", kBaseMs + 1)).value());
    EXPECT_EQ(raw_rows(f.file).back().json.front(), '{');
    // A query that meets only the plain row answers; one that meets the
    // sealed row fails as a whole.
    EXPECT_EQ(ids_of((*keyless)->query({.limit = 1}).value()), std::vector<std::string>{"plain"});
    // The default limit of 100 takes in the older sealed row as well, so the plain row that was
    // read first is not returned either.
    auto failed = (*keyless)->query({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message.rfind("event history: ", 0), 0U) << failed.error().message;
    // The wrong key fails the same way.
    auto other = EventStore::open_file(f.file, secrets::testing::key_from("another master key, long enough"));
    // A key that does not fit is not noticed at opening; it shows when a query reads the row
    // sealed under the first key.
    ASSERT_TRUE(other.has_value()) << other.error().chain();
    auto wrong = (*other)->query({});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message.rfind("event history: ", 0), 0U) << wrong.error().message;
}

TEST(EventStore, RetentionCountsNinetyDaysFromTheBusinessTime) {
    FileStore f;
    auto store = f.open();
    // The task gets this fixed instant as its clock, so the cutoff is exactly kBaseMs minus 90
    // days: 91 days back falls before it, 89 days back does not.
    const std::int64_t now = kBaseMs;
    ASSERT_TRUE(store->insert(event_at("old", now - 91 * kDayMs)).value());
    ASSERT_TRUE(store->insert(event_at("recent", now - 89 * kDayMs)).value());
    ASSERT_TRUE(store->insert(event_at("future", now + 30 * kDayMs)).value());
    // Set up before the task exists, because the first purge may log as soon as the task is
    // constructed.
    core::test_support::LogCapture log("kelm_loom::events::store");
    {
        // The first run falls at the start; the period keeps a second away.
        EventRetentionTask task(store, std::chrono::hours(1), [&] { return core::Instant::from_unix_millis(now); });
        while (task.runs() < 1) std::this_thread::yield();
        // After this no further run is wanted; the checks below look at the result of the first
        // one.
        task.stop();
    }
    // Newest business time first, so the event dated 30 days ahead leads.
    EXPECT_EQ(ids_of(store->query({}).value()), (std::vector<std::string>{"future", "recent"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: event history retention: removed 1 events"});
    // A run that removes nothing says nothing.
    {
        EventRetentionTask task(store, std::chrono::hours(1), [&] { return core::Instant::from_unix_millis(now); });
        while (task.runs() < 1) std::this_thread::yield();
    }
    // Still the one line of the first task, although a second run has finished by now.
    EXPECT_EQ(log.lines().size(), 1U);
    // The future event goes once its own date lies 90 days back.
    EXPECT_EQ(store->purge_before(now + 120 * kDayMs), 2);
}

TEST(EventStore, AnUnopenableFileLeavesTheHistoryInMemory) {
    TempDir dir;
    {
        // The inner scope closes the stream, so the text is on disk before the installation tries
        // to open it as a database.
        std::ofstream junk(dir / "events.db");
        junk << "this is not an SQLite database, only a text file of that name";
    }
    core::StoreSlot<EventStore> slot([] { return EventStore::in_memory(); });
    core::test_support::LogCapture log("kelm_loom::events::store");
    // No task comes back because there is no file store whose events it could purge.
    EXPECT_EQ(install_event_store(dir.path(), nullptr, slot), nullptr);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    // The start and the end of the line are checked; the reason between the parentheses is left
    // open, as it comes from the failed open.
    EXPECT_EQ(lines[0].rfind("error: event history unavailable (", 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find("): events are kept in memory until restart"), std::string::npos) << lines[0];
    // The failed installation leaves the slot empty instead of filling it with the fallback, which
    // is made on the first get.
    EXPECT_FALSE(slot.filled());
    // The first use installs the in-memory store, which stores and answers.
    auto memory = slot.get().value();
    ASSERT_TRUE(memory->insert(event_at("e1", kBaseMs)).value());
    EXPECT_EQ(ids_of(memory->query({}).value()), std::vector<std::string>{"e1"});
}

TEST(EventStore, InstallFillsTheSlotFromTheFileOnce) {
    TempDir dir;
    core::StoreSlot<EventStore> slot([] { return EventStore::in_memory(); });
    // The task is held to the end of the test, so retention stays active on the same store while
    // the checks run.
    auto task = install_event_store(dir.path(), test_key(), slot);
    ASSERT_NE(task, nullptr);
    auto store = slot.get().value();
    // Shows that the slot holds the store opened with the key, since the fallback has none.
    EXPECT_TRUE(store->sealed());
    // Recent, so that the retention's first run keeps it.
    ASSERT_TRUE(store->insert(event_at("e1", core::Instant::now().unix_millis())).value());
    // Found by a separate connection to the file, so the slot's store really writes to events.db
    // and not to memory.
    EXPECT_EQ(raw_rows(dir / "events.db").size(), 1U);
    // A second install keeps the store in place and starts nothing.
    EXPECT_EQ(install_event_store(dir.path(), nullptr, slot), nullptr);
    // Compares pointers: the slot must still hold the same store object, not another one opened on
    // the same file.
    EXPECT_EQ(slot.get().value(), store);
}

}  // namespace
}  // namespace kelm::events
