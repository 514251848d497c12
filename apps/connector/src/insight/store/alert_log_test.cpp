/*
 * Checks what the alert log stores and that its failures stay inside it. Rows are written through
 * `write_alert_log` and read back either by plain SQL on the database file, to see the raw
 * columns, or through the store's own period read, which is strict about UTF-8.
 */
#include "insight/store/alert_log.hpp"

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "insight/store/insight_store_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::insight {
namespace {

using namespace testing;

// Severity and kind are fixed, so the tests differ only in time and texts.
core::Alert alert_at(std::int64_t ms, std::string title, std::string message) {
    core::Alert a;
    a.severity = "warning";
    a.kind = "sla_breach";
    a.title = std::move(title);
    a.message = std::move(message);
    a.time = core::Instant::from_unix_millis(ms);
    return a;
}

TEST(AlertLog, ASecretInTheTextIsStoredMasked) {
    StoreDir dir;
    auto store = dir.open();
    secrets::register_secret_value("alert-secret-5d2");
    write_alert_log(store.get(), alert_at(kNoon + 7, "token alert-secret-5d2 leaked", "see alert-secret-5d2"));
    // Empty texts must be stored as empty, not NULL: in SQL a NULL operand would turn the whole
    // joined row below into NULL. Both rows share one time, so the id alone orders them.
    write_alert_log(store.get(), alert_at(kNoon + 7, "", ""));
    // The registration is undone so that the value is not masked in later tests of the same
    // process.
    secrets::unregister_secret_value("alert-secret-5d2");
    db::testing::SideDb side(dir.db_path().string());
    EXPECT_EQ(side.column("SELECT id || '|' || ts || '|' || severity || '|' || kind || '|' || title || '|' || message "
                          "FROM alert_log ORDER BY id"),
              (std::vector<std::string>{"1|" + std::to_string(kNoon + 7) + "|warning|sla_breach|token *** leaked|see ***",
                                        "2|" + std::to_string(kNoon + 7) + "|warning|sla_breach||"}));
}

// The period read refuses text that is not UTF-8, so one such alert would
// hide every alert of its month from the report.
TEST(AlertLog, TextThatIsNotUtf8IsStoredWithReplacements) {
    // A lone byte FC becomes one U+FFFD, and so does the cut-off pair E2 82 as a whole. Valid
    // two-byte characters pass unchanged.
    const struct {
        const char* in;
        const char* stored;
    } cases[] = {
        {"ung\xFCltig", "ung\xEF\xBF\xBDltig"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
    };
    StoreDir dir;
    auto store = dir.open();
    std::vector<AlertLogEntry> expected;
    std::int64_t ts = kNoon;
    for (const auto& c : cases) {
        write_alert_log(store.get(), alert_at(ts, std::string("title ") + c.in, c.in));
        expected.push_back({ts, "warning", "sla_breach", std::string("title ") + c.stored, c.stored});
        ts += kMinute;
    }
    // The first alert lies exactly on the lower bound and must be included. The read returns the
    // newest first, hence the comparison with the reversed list.
    const auto read = store->latest_alerts_between(kNoon, kNoon + kHour, expected.size());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::vector<AlertLogEntry>(expected.rbegin(), expected.rend()));
}

TEST(AlertLog, NoStoreWritesNothing) {
    write_alert_log(nullptr, alert_at(kNoon, "t", "m"));  // returns quietly
    write_alert_log(alert_at(kNoon, "t", "m"));           // none installed in this program
    SUCCEED();
}

TEST(AlertLog, AFailedWriteNeverReachesTheCaller) {
    StoreDir dir;
    auto store = dir.open();
    db::testing::SideDb side(dir.db_path().string());
    // Dropped after the store has opened, so the insert itself fails. The count of 0 then shows
    // that the write did not bring the table back.
    side.exec("DROP TABLE alert_log");
    write_alert_log(store.get(), alert_at(kNoon, "t", "m"));
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alert_log'"), 0);
}

}  // namespace
}  // namespace kelm::insight
