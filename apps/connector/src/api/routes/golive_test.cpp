/*
 * Tests the go-live API at two levels: listing by direct calls to `GoLiveApi::list`, then the HTTP
 * routes through a test router with no engine installed. Filing needs an engine, so rows are
 * written straight into the table with SQL. Both levels read them back through the process-wide
 * store that the fixture opens.
 */
#include "api/routes/golive.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "flow/approvals/approval_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using pipeline::approvals::ApprovalStore;

// Each test on a fresh `approvals.db` installed for the process, as
// start-up installs it; no engine runs.
class GoLiveApiTest : public ::testing::Test {
protected:
    // Opening comes first because it installs the store that `shared()` returns. The API code asks
    // for that same shared store, which is how it sees the seeded rows.
    void SetUp() override {
        ApprovalStore::open(dir_.path(), nullptr);
        store_ = ApprovalStore::shared();
    }
    // Rows as filing leaves them, with the given status and expiry.
    void seed(std::string_view var, std::string_view status, int count = 1,
              std::int64_t expires_ms = 4'000'000'000'000) {
        // Held over all the inserts and released on return, before the test calls the API. A
        // failed `ASSERT` in this helper ends the helper, not the test that called it.
        auto lock = store_->connection()->lock();
        ASSERT_TRUE(lock);
        for (int i = 0; i < count; ++i) {
            // The id is left to the table: the first row in a fresh database gets 1, which the
            // route test relies on when it cancels request 1.
            auto insert = lock->prepare(
                "INSERT INTO golive_requests (var, value, reason, status, requested_by, requested_kind, "
                "requested_ms, expires_ms) VALUES (?1, 'live', 'r', ?2, 'ann', 'user', 0, ?3)");
            ASSERT_TRUE(insert);
            insert->bind(1, var).bind(2, status).bind(3, expires_ms);
            ASSERT_TRUE(insert->run());
        }
    }
    // Keeps the order of the reply, so comparing the result checks the sorting as well as the
    // filter.
    std::vector<std::string> statuses_of(const ApiReply& reply) {
        std::vector<std::string> out;
        for (const auto& item : reply.body["items"]) out.push_back(item["status"]);
        return out;
    }

    // Declared before `store_`, so the fixture lets go of its store handle before the directory
    // object is destroyed.
    secrets::testing::TempDir dir_;
    std::shared_ptr<ApprovalStore> store_;
};

// Four rows cover the filters: by word list, by variable, blank, and malformed. Expected lists run
// from the last row inserted to the first, whatever order the filter names the words in.
TEST_F(GoLiveApiTest, ListStatusWordsAndVariable) {
    seed("POST_MODE", "pending");
    seed("POST_MODE", "approved");
    seed("OTHER", "rejected");
    seed("OTHER", "pending", 1, 1);  // long due: expires before the list
    struct Case {
        std::optional<std::string> status;
        std::optional<std::string> var;
        int code;
        std::vector<std::string> statuses;
        std::string error;
    };
    // The fourth row is inserted as pending with an expiry of 1 ms after the epoch, so it must
    // show up under "expired" and be absent from "pending, approved". The last two cases pin the
    // exact error text, including the empty word left by a trailing comma.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 200, {"expired", "rejected", "approved", "pending"}, ""},
        {"pending, approved", std::nullopt, 200, {"approved", "pending"}, ""},
        {"   ", std::nullopt, 200, {"expired", "rejected", "approved", "pending"}, ""},
        {"expired", std::nullopt, 200, {"expired"}, ""},
        {std::nullopt, " POST_MODE ", 200, {"approved", "pending"}, ""},
        {std::nullopt, "", 200, {"expired", "rejected", "approved", "pending"}, ""},
        {"pending,", std::nullopt, 400, {},
         "status '' is not one of pending, approved, rejected, cancelled, expired"},
        {"PENDING", std::nullopt, 400, {},
         "status 'PENDING' is not one of pending, approved, rejected, cancelled, expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or("(none)") + " / " + c.var.value_or("(none)"));
        const auto reply = GoLiveApi::list(GoLiveListQuery{c.status, c.var, std::nullopt});
        ASSERT_EQ(reply.status, c.code) << reply.body.dump();
        if (c.code != 200) {
            EXPECT_EQ(reply.body, (json{{"error", c.error}, {"ok", false}}));
            // A refusal has no `items`, which the checks below read.
            continue;
        }
        // A list reply carries just `items` and `total`, unlike the replies to filing, deciding
        // and cancelling, which add `ok`.
        EXPECT_FALSE(reply.body.contains("ok"));
        EXPECT_EQ(statuses_of(reply), c.statuses);
        EXPECT_EQ(reply.body["total"], reply.body["items"].size());
    }
}

// 501 rows is one more than the cap, so getting 500 back for a limit of 100000 shows the cap at
// work and not the table running out. No limit gives 100, and 0 is raised to 1.
TEST_F(GoLiveApiTest, ListLimits) {
    seed("POST_MODE", "rejected", 501);
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t items;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 100}, {0, 1}, {100000, 500}}) {
        const auto reply = GoLiveApi::list(GoLiveListQuery{std::nullopt, std::nullopt, c.limit});
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["items"].size(), c.items);
        EXPECT_EQ(reply.body["total"], c.items) << "total is the length of items";
    }
}

// Shows which routes work without an engine: cancelling and listing do, while filing, deciding and
// the posting status answer 503.
TEST_F(GoLiveApiTest, RoutesBeforeTheEngineStarts) {
    seed("POST_MODE", "pending");
    auto router = testing::make_router();
    auto run = [&](std::string method, std::string target, std::string body = {}) {
        std::vector<http::Header> headers{testing::bearer()};
        if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
        auto request = testing::make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
        return testing::exchange(*router, request).response;
    };
    const std::string no_engine = R"({"error":"pipeline executor not installed","ok":false})";
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string reply;  // empty: not compared
    };
    // The statuses also pin the order of checks: a body without `value` gets 422 and the id "abc"
    // gets 400, not 503, so input is parsed before the engine is looked for. Cancelling request 1
    // comes last because it changes the one seeded row.
    const std::vector<Case> cases = {
        {"POST", "/api/golive/requests", R"({"var":"POST_MODE","value":"live","reason":"r"})", 503, no_engine},
        {"POST", "/api/golive/requests", R"({"var":"POST_MODE"})", 422, ""},
        {"POST", "/api/golive/requests/1/approve", "", 503, no_engine},
        {"GET", "/api/posting", "", 503, no_engine},
        {"POST", "/api/golive/requests/1/reject", R"({"comment":"no"})", 503, no_engine},
        {"POST", "/api/golive/requests/abc/approve", "", 400, ""},
        {"GET", "/api/golive/requests?limit=-1", "", 400, ""},
        {"POST", "/api/golive/requests/99/cancel", "", 404,
         R"({"code":"not_found","error":"no such go-live request","ok":false})"},
        // The configured token is an admin: it may withdraw anyone's request.
        {"POST", "/api/golive/requests/1/cancel", "", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = run(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (!c.reply.empty()) EXPECT_EQ(response.body, c.reply);
    }
    // Reads the row back to prove that the cancel was stored, and that the refused approve and
    // reject before it did not settle the request.
    const auto listed = run("GET", "/api/golive/requests?status=cancelled");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body)["total"], 1);
}

}  // namespace
}  // namespace kelm::api::routes
