/*
 * Checks the text of the page statements for PostgreSQL and ClickHouse without a server. The
 * builders depend only on their arguments, so each case pairs a read position with the whole
 * expected statement or with the fragments that matter. The whole-statement cases also show that
 * the cursor value stands only among the parameters. The remaining tests cover how the column's
 * type decides the text a cursor is read as and the type it is bound back with.
 */
#include "sources/sql/page_statements.hpp"

#include <gtest/gtest.h>

namespace kelm::sources::sql {
namespace {

// The name is put between quotes in the statements, so a leading digit as in 9a is fine, while a
// quote character would end the name early. The letter é fails because its bytes lie outside the
// ASCII ranges.
TEST(IsSqlIdentifier, LettersDigitsUnderscoreOnly) {
    for (const auto* ok : {"ts", "T_1", "_", "9a"}) EXPECT_TRUE(is_sql_identifier(ok)) << ok;
    for (const auto* bad : {"", "ts-1", "a b", "a\"", "é", "a;"}) EXPECT_FALSE(is_sql_identifier(bad)) << bad;
}

TEST(PostgresPageStatement, EachForm) {
    const std::string head = "SELECT row_to_json(q.*) AS row, q.\"ts\"::text AS wm FROM (SELECT * FROM t\n) q";
    struct Case {
        ReadPosition at;
        PgStatement want;
    };
    // Only the start form needs NULLS LAST: the comparisons in the other two are not true for
    // NULL, so they return no such rows. The cases pass no page size, so 10000 is the default.
    const std::vector<Case> cases = {
        {{}, {head + R"( ORDER BY q."ts" ASC NULLS LAST LIMIT 10000)", {}}},
        {{PageForm::after, "it's 5", 0},
         {head + R"( WHERE q."ts" > ($1::text)::int8 ORDER BY q."ts" ASC LIMIT 10000)", {"it's 5"}}},
        {{PageForm::within, "5", 20000},
         {head + R"( WHERE q."ts" = ($1::text)::int8 ORDER BY row_to_json(q.*)::text ASC OFFSET 20000 LIMIT 10000)",
          {"5"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(postgres_page_statement("SELECT * FROM t", "ts", "int8", c.at), c.want);
}

TEST(ClickHousePageRequest, EachFormWithTheValueOnlyInTheUrl) {
    const std::string head = "SELECT *, toString(`ts`) AS __kelm_cursor FROM (SELECT * FROM t\n)";
    // Neither a time nor a float, so the cursor is the plain toString of the column.
    const std::string type = "String";
    struct Case {
        ReadPosition at;
        ClickHouseRequest want;
    };
    // Escaping comes first and percent-encoding second. A backslash is doubled and becomes %5C%5C,
    // while a tab turns into a backslash and a t, giving %5Ct. In the first value the space, colon
    // and quote become %20, %3A and %27.
    const std::vector<Case> cases = {
        {{}, {head + " ORDER BY `ts` ASC LIMIT 10000 FORMAT JSONEachRow", {}}},
        {{PageForm::after, "2024-01-01 00:00:00'", 0},
         {head + " WHERE `ts` > {last:String} ORDER BY `ts` ASC LIMIT 10000 FORMAT JSONEachRow",
          {"param_last=2024-01-01%2000%3A00%3A00%27"}}},
        {{PageForm::within, "5", 10000},
         {head + " WHERE `ts` = {last:String} ORDER BY cityHash64(*) ASC, toString(tuple(*)) ASC LIMIT 10000 OFFSET "
                 "10000 FORMAT JSONEachRow",
          {"param_last=5"}}},
        // The server reads the value with backslash escapes.
        {{PageForm::after, "C:\\new\tx\ny\\", 0},
         {head + " WHERE `ts` > {last:String} ORDER BY `ts` ASC LIMIT 10000 FORMAT JSONEachRow",
          {"param_last=C%3A%5C%5Cnew%5Ctx%5Cny%5C%5C"}}},
        {{PageForm::within, "a\\b\r", 3},
         {head + " WHERE `ts` = {last:String} ORDER BY cityHash64(*) ASC, toString(tuple(*)) ASC LIMIT 10000 OFFSET 3 "
                 "FORMAT JSONEachRow",
          {"param_last=a%5C%5Cb%5Cr"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(clickhouse_page_request("SELECT * FROM t", "ts", type, c.at), c.want);
}

// A time's wall-clock text repeats an hour when the clocks go back, so a
// time cursor is its UTC text, marked, and bound back as UTC; a value saved
// unmarked before is bound with the column's type as it was written.
TEST(ClickHousePageRequest, ATimeCursorIsItsUtcText) {
    // On this date 02:30 in CET occurs twice, at 00:30 and 01:30 UTC, and the UTC text keeps the
    // two apart. The mark is cut off before binding: utc:2024-10-27 00:30:00 is sent without its
    // first four characters and typed as UTC. DateTime64(3, 'CET') keeps its precision of 3, so
    // the .250 is not lost.
    const struct {
        const char* type;
        ReadPosition at;
        std::string where;
        std::string param;
    } cases[] = {
        {"DateTime",
         {PageForm::after, "utc:2024-10-27 00:30:00", 0},
         "WHERE `ts` > {last:DateTime('UTC')}",
         "param_last=2024-10-27%2000%3A30%3A00"},
        {"DateTime('CET')",
         {PageForm::within, "utc:2024-10-27 01:30:00", 2},
         "WHERE `ts` = {last:DateTime('UTC')}",
         "param_last=2024-10-27%2001%3A30%3A00"},
        {"DateTime64(3, 'CET')",
         {PageForm::after, "utc:2024-10-27 00:30:00.250", 0},
         "WHERE `ts` > {last:DateTime64(3, 'UTC')}",
         "param_last=2024-10-27%2000%3A30%3A00.250"},
        {"DateTime('CET')",
         {PageForm::after, "2024-10-27 02:30:00", 0},
         "WHERE `ts` > {last:DateTime('CET')}",
         "param_last=2024-10-27%2002%3A30%3A00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto request = clickhouse_page_request("SELECT * FROM t", "ts", c.type, c.at);
        // The unmarked case selects the marked text as well, so the cursors read from its page
        // carry the mark.
        EXPECT_TRUE(request.body.starts_with(
            "SELECT *, concat('utc:', toString(toTimeZone(`ts`, 'UTC'))) AS __kelm_cursor FROM ("))
            << request.body;
        EXPECT_NE(request.body.find(c.where), std::string::npos) << request.body;
        EXPECT_EQ(request.params, std::vector<std::string>{c.param});
    }
    // Date is not one of the time types handled, and a bare DateTime64 has no precision to copy,
    // so both fall back to the column's own type.
    EXPECT_EQ(clickhouse_utc_time_type("Date"), std::nullopt);
    EXPECT_EQ(clickhouse_utc_time_type("DateTime64"), std::nullopt);
}

// The walk tells values apart by their text: a float's -0 and 0, which the
// server compares as one value, read as one text.
TEST(ClickHousePageRequest, AFloatCursorReadsMinusZeroAsZero) {
    // The float type is looked for anywhere in the name, which is how Nullable(Float32) matches.
    // Since -0 = 0 holds, abs is applied to both zeros and gives 0; other values stay as they are.
    const struct {
        const char* type;
        std::string cursor;
    } cases[] = {
        {"Float64", "toString(if(`v` = 0, abs(`v`), `v`))"},
        {"Nullable(Float32)", "toString(if(`v` = 0, abs(`v`), `v`))"},
        {"Int64", "toString(`v`)"},
        {"String", "toString(`v`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The start position is enough here, because the cursor text is the same in every page
        // form.
        const auto request = clickhouse_page_request("SELECT * FROM t", "v", c.type, {});
        EXPECT_TRUE(request.body.starts_with("SELECT *, " + c.cursor + " AS __kelm_cursor FROM (")) << request.body;
    }
}

}  // namespace
}  // namespace kelm::sources::sql
