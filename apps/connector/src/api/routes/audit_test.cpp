/*
 * Checks the audit routes in layers: cell escaping, CSV text and filter building on plain values,
 * then the two API calls against a real store, then whole requests through the router. The store
 * tests record their own entries and follow the cursor from page to page. The router tests pin
 * down status codes and exact refusal texts, so a change in the shared query reader shows up here
 * as well.
 */
#include "api/routes/audit.hpp"

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::api::routes {
namespace {

using iam::AuditEvent;
using iam::testing::StoresFixture;
using testing::bearer;
using testing::exchange;
using testing::header_of;
using testing::IdentityRoutesTest;
using testing::make_request;

TEST(CsvCellTest, FormulaGuardAndQuoting) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The guard goes in before the quoting: "=a,b" ends up with the apostrophe inside the quotes.
    // A leading carriage return needs both, a leading tab just the guard, and an equals sign
    // further in, as in "a=b", needs neither.
    const Case cases[] = {
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a,b", "\"a,b\""},
        {"=a,b", "\"'=a,b\""},
        {R"({"k":"v"})", R"("{""k"":""v""}")"},
        {"line\nbreak", "\"line\nbreak\""},
        {"plain", "plain"},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
}

TEST(AuditCsvTest, HeaderRowsAndCells) {
    const std::string header =
        "id,ts,time,actor,actor_kind,role,action,target,result,status,request_id,method,path,ip,detail\n";
    // No entries still give the header line, so an empty export is a valid table.
    EXPECT_EQ(audit_csv({}), header);
    const auto entry = nlohmann::json::parse(R"({"id": 7, "ts": 1712345678901, "actor": "ana", "actor_kind": "user",
        "role": null, "action": "token.create", "target": "-x", "result": "ok", "status": 201,
        "request_id": "r1", "method": "POST", "path": "/api/auth/tokens", "ip": null, "detail": {"name": "a,b"}})");
    // The nulls in "role" and "ip" become empty cells and "-x" gets its guard. The "detail" object
    // is written as JSON first; its comma and quotes then force CSV quoting with each inner quote
    // doubled.
    EXPECT_EQ(audit_csv({entry}), header +
                                      "7,1712345678901,2024-04-05T19:34:38.901Z,ana,user,,token.create,'-x,ok,201,r1,"
                                      "POST,/api/auth/tokens,,\"{\"\"name\"\":\"\"a,b\"\"}\"\n");
    auto odd = entry;
    odd["ts"] = "soon";
    odd["detail"] = nullptr;
    // The raw "ts" cell keeps the text as it came, while the derived time falls back to zero
    // milliseconds.
    EXPECT_NE(audit_csv({odd}).find(",soon,1970-01-01T00:00:00.000Z,"), std::string::npos);
    // This number is a valid int64 but lies past the last millisecond of year 9999, so the time
    // cell between "ts" and "actor" stays empty.
    odd["ts"] = 9'000'000'000'000'000;
    EXPECT_NE(audit_csv({odd}).find(",9000000000000000,,ana,"), std::string::npos);
}

TEST(AuditFilterTest, TrimsTextsAndClampsTheLimit) {
    AuditQueryParams p;
    // Blank text must leave the filter unset rather than search for spaces.
    p.actor = "   ";
    p.action = " token ";
    p.limit = 5000;
    auto f = audit_filter(p, 100, 1000);
    EXPECT_FALSE(f.actor);
    EXPECT_EQ(f.action, "token");
    EXPECT_EQ(f.limit, 1000u);
    // Zero is raised to 1 and does not mean "no limit"; an unset limit takes the default passed
    // in.
    p.limit = 0;
    EXPECT_EQ(audit_filter(p, 100, 1000).limit, 1u);
    p.limit.reset();
    EXPECT_EQ(audit_filter(p, 10000, 100000).limit, 10000u);
}

class AuditApiTest : public StoresFixture {};

TEST_F(AuditApiTest, PagesUntilTheCursorIsNull) {
    for (int i = 0; i < 250; ++i)
        audit().record(AuditEvent{.actor = "ana", .actor_kind = "user", .action = "a", .result = "ok"});
    AuditQueryParams p;
    p.limit = 100;
    std::vector<std::size_t> sizes;
    // Five rounds are more than the three needed, so a cursor that never turns null fails the size
    // check below instead of looping forever.
    for (int page = 0; page < 5; ++page) {
        auto reply = AuditApi::list(audit(), p);
        ASSERT_EQ(reply.status, 200);
        sizes.push_back(reply.body["entries"].size());
        if (reply.body["next_before"].is_null()) break;
        EXPECT_EQ(reply.body["next_before"], reply.body["entries"].back()["id"]);
        p.before = reply.body["next_before"].get<std::int64_t>();
    }
    // 250 entries at 100 a page: two full pages carry a cursor, and the third, with 50, ends the
    // walk.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

    // Entries running out at a page boundary give one more, empty page.
    p = {};
    // 250 is exactly two pages of 125, so the second page is full and cannot tell that nothing
    // follows it.
    p.limit = 125;
    auto first = AuditApi::list(audit(), p);
    p.before = first.body["next_before"].get<std::int64_t>();
    auto second = AuditApi::list(audit(), p);
    ASSERT_FALSE(second.body["next_before"].is_null());
    p.before = second.body["next_before"].get<std::int64_t>();
    auto third = AuditApi::list(audit(), p);
    EXPECT_TRUE(third.body["entries"].empty());
    EXPECT_TRUE(third.body["next_before"].is_null());
}

TEST_F(AuditApiTest, ExportIsAnAttachmentAndAFailureSendsNoPartialFile) {
    audit().record(AuditEvent{.actor = "=cmd", .actor_kind = "user", .action = "a", .result = "ok"});
    // Empty parameters are valid: no filter is set and the export's own default limit applies.
    auto reply = AuditApi::export_csv(audit(), {});
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[0].value, "text/csv; charset=utf-8");
    EXPECT_EQ(reply.headers[1].name, "content-disposition");
    EXPECT_EQ(reply.headers[1].value, "attachment; filename=\"audit.csv\"");
    EXPECT_NE(reply.body.find(",'=cmd,user,"), std::string::npos) << reply.body;

    // Without its table the next query fails, which drives the error branch of both the export and
    // the listing.
    ASSERT_EQ(exec(audit().db(), "DROP TABLE audit"), "");
    auto failed = AuditApi::export_csv(audit(), {});
    EXPECT_EQ(failed.status, 500);
    // The header line must be missing too, since a client could otherwise save the error as a
    // short but valid file.
    EXPECT_EQ(failed.body.find("id,ts"), std::string::npos);
    EXPECT_EQ(AuditApi::list(audit(), {}).status, 500);
}

TEST_F(IdentityRoutesTest, AuditRoutesReadTheQueryAndExportCsv) {
    stores_.audit->record(iam::AuditEvent{.actor = "ana", .actor_kind = "user", .action = "x", .result = "ok"});
    // The limit of 0 becomes 1, so the single entry fills the page and its id is returned as
    // cursor. The encoded spaces around the name are trimmed before the match.
    auto page = call("GET", "/api/audit?limit=0&actor=%20ana%20");
    ASSERT_EQ(page.status, 200) << page.body;
    const auto json = nlohmann::json::parse(page.body);
    EXPECT_EQ(json["entries"].size(), 1u);
    EXPECT_EQ(json["next_before"], json["entries"][0]["id"]);

    // Each of these fails while the query is read: a word for a number, a sign on an unsigned
    // value, and a parameter given twice.
    EXPECT_EQ(call("GET", "/api/audit?since=soon").status, 400);
    EXPECT_EQ(call("GET", "/api/audit?limit=-1").status, 400);
    EXPECT_EQ(call("GET", "/api/audit?actor=a&actor=b").status, 400);

    auto csv = call("GET", "/api/audit/csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(header_of(csv, "content-type"), "text/csv; charset=utf-8");
    EXPECT_TRUE(csv.body.starts_with("id,ts,time,"));
}

// The listing's query parameters: names matched exactly, integers with an
// optional sign, every failure one 400 text.
TEST_F(IdentityRoutesTest, AuditQueryParametersAreReadByOneIntegerRule) {
    // 25 stays below the default limit of 100, so a smaller count in a case below comes from its
    // limit or filter and not from paging.
    for (int i = 0; i < 25; ++i)
        stores_.audit->record(
            iam::AuditEvent{.actor = "shift-lead", .actor_kind = "user", .action = "x", .result = "ok"});
    struct Case {
        std::string query;
        int status;
        std::size_t entries;  // for 200
        std::string refusal;  // for 400, after the common prefix
    };
    // A bare plus in a query string decodes to a space and is refused, while %2B is a real sign.
    // The large numbers are each one step outside their type: 2^64 for the unsigned limit, 2^63
    // and -2^63-1 for the signed times. Unknown names, `Actor` among them, are ignored rather than
    // refused.
    const Case cases[] = {
        {"", 200, 25, {}},
        {"limit=%2B20", 200, 20, {}},
        {"limit=+20", 400, 0, "invalid digit found in string"},
        {"limit=", 400, 0, "cannot parse integer from empty string"},
        {"limit=-1", 400, 0, "invalid digit found in string"},
        {"limit=18446744073709551616", 400, 0, "number too large to fit in target type"},
        {"since=-5", 200, 25, {}},
        {"since=%2B5", 200, 25, {}},
        {"since=-9223372036854775809", 400, 0, "number too small to fit in target type"},
        {"until=9223372036854775808", 400, 0, "number too large to fit in target type"},
        {"before=12x", 400, 0, "invalid digit found in string"},
        {"before=-", 400, 0, "invalid digit found in string"},
        {"page=2&actor=shift-lead", 200, 25, {}},
        {"actor=", 200, 25, {}},
        {"actor=a&actor=b", 400, 0, "duplicate field `actor`"},
        {"Actor=nobody", 200, 25, {}},
        {"actor=nobody", 200, 0, {}},
    };
    for (const auto& c : cases) {
        auto reply = call("GET", "/api/audit?" + c.query);
        // The assertion ends the test on a wrong status, so the JSON parse below is not tried on a
        // refusal text.
        ASSERT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, "Failed to deserialize query string: " + c.refusal) << c.query;
            continue;
        }
        EXPECT_EQ(nlohmann::json::parse(reply.body)["entries"].size(), c.entries) << c.query;
    }
}

// The handler asks for the stores before it reads anything else, so a router without open stores
// gives this answer whatever the query says.
TEST(IdentityRoutesClosedTest, RoutesAnswer503BeforeTheStoresOpen) {
    auto router = testing::make_router();
    auto request = make_request("GET", "/api/audit", {bearer()});
    const auto reply = exchange(*router, request).response;
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"identity stores are not open"})");
}

}  // namespace
}  // namespace kelm::api::routes
