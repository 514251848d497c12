/*
 * Runs the row readers against real SQLite tables in memory, one table of cases per reader. Each
 * case inserts its rows, selects them in insertion order and checks whether the read as a whole
 * succeeds; one good case per reader also checks the values.
 */
#include "insight/store/insight_rows.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"

namespace kelm::insight {
namespace {

struct RowsCase {
    const char* name;
    const char* values;  // the rows as a VALUES list, or empty for none
    bool ok;
};

TEST(InsightRows, AlertLogRowsReadAllOrNothing) {
    // One bad value must fail the read even after a good row. CAST(x'ff' AS TEXT) has the TEXT
    // type but an invalid byte, so it passes the type check and reaches the UTF-8 check.
    const RowsCase cases[] = {
        {"no rows", "", true},
        {"good rows", "(1767600000000, 'warning', 'sla_breach', 't', 'm'), (2, 'info', 'k', '', '')", true},
        {"a blob message after a good row", "(1, 'info', 'k', 't', 'm'), (2, 'info', 'k', 't', x'00')", false},
        {"a text time", "('1', 'info', 'k', 't', 'm')", false},
        {"a null severity", "(1, NULL, 'k', 't', 'm')", false},
        {"an integer title", "(1, 'info', 'k', 5, 'm')", false},
        {"invalid UTF-8", "(1, 'info', 'k', CAST(x'ff' AS TEXT), 'm')", false},
    };
    for (const auto& c : cases) {
        auto db = db::Connection::open(":memory:").value();
        auto lock = db->lock().value();
        // The columns have no declared type, so SQLite stores each value as it was inserted. An
        // INTEGER column would turn '1' into 1 and the wrong-type cases would pass.
        ASSERT_TRUE(lock.exec("CREATE TABLE a (ts, severity, kind, title, message)"));
        // VALUES needs at least one row, so the empty case skips the insert.
        if (*c.values) ASSERT_TRUE(lock.exec(std::string("INSERT INTO a VALUES ") + c.values));
        auto st = lock.prepare("SELECT ts, severity, kind, title, message FROM a ORDER BY rowid").value();
        auto got = alert_log_rows(st);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got && std::string_view(c.name) == "good rows") {
            ASSERT_EQ(got->size(), 2u);
            EXPECT_EQ((*got)[0], (AlertLogEntry{1767600000000, "warning", "sla_breach", "t", "m"}));
        }
    }
}

TEST(InsightRows, IncidentRowsReadAllOrNothing) {
    // The detail need not be JSON: any valid text is accepted. A NULL is allowed in closed_at but
    // not in detail.
    const RowsCase cases[] = {
        {"open and closed", "(1, 'f', 'latency_p95', 10, NULL, 'not json {'), (2, 'f', 'success_rate', 10, 20, '')",
         true},
        {"a real closed_at", "(1, 'f', 'latency_p95', 10, 1.5, '')", false},
        {"a null detail", "(1, 'f', 'latency_p95', 10, NULL, NULL)", false},
        {"a text opened_at", "(1, 'f', 'latency_p95', '10', NULL, '')", false},
    };
    for (const auto& c : cases) {
        auto db = db::Connection::open(":memory:").value();
        auto lock = db->lock().value();
        ASSERT_TRUE(lock.exec("CREATE TABLE i (id, flow, metric, opened_at, closed_at, detail)"));
        ASSERT_TRUE(lock.exec(std::string("INSERT INTO i VALUES ") + c.values));
        auto st = lock.prepare("SELECT id, flow, metric, opened_at, closed_at, detail FROM i ORDER BY rowid").value();
        auto got = incident_rows(st);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got && std::string_view(c.name) == "open and closed") {
            ASSERT_EQ(got->size(), 2u);
            EXPECT_EQ((*got)[0], (Incident{1, "f", "latency_p95", 10, std::nullopt, "not json {"}));
            // A closed incident reads back with its time, where the open one above has nullopt.
            EXPECT_EQ((*got)[1].closed_at, 20);
        }
    }
}

}  // namespace
}  // namespace kelm::insight
