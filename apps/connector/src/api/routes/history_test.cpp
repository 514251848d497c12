/*
 * Runs the history replies against real store files in temporary directories, with no server
 * between: rows go in through insert_batch, HistoryApi answers, and the JSON body is compared. The
 * plain tests open what they need themselves, while the fixture seeds seven rows, one of them not
 * JSON, and names() turns a reply into row names so that order can be compared. A case that adds
 * rows must count the seeded ones in, since they share its store. Refusals and failures arrive
 * with status 200 as well, so the body has to be looked at to tell them from data.
 */
#include "api/routes/history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::api::routes {
namespace {

using secrets::testing::TempDir;
using telemetry::testing::raw_row;
using telemetry::testing::row_at;
using telemetry::testing::SideDb;

TEST(HistoryApiTest, DeviceListWithoutAStore) {
    auto devices = HistoryApi::devices(nullptr);
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.body, nlohmann::json::parse(R"({"error":"Storage not configured"})"));
}

TEST(HistoryApiTest, DeviceListIsDistinctAndAscending) {
    TempDir dir;
    const std::string path = (dir / "data.db").string();
    telemetry::TelemetryStore store = telemetry::TelemetryStore::open(path, nullptr).value();
    // The ids test case and repetition: the capital P of "Press-1" sorts before "lathe" because
    // the order goes by byte value, and "press-2", inserted twice, is listed once.
    ASSERT_TRUE(store.insert_batch(
        std::vector{row_at("press-2", 1), row_at("lathe", 2), row_at("press-2", 3), row_at("Press-1", 4)}));
    auto reply = HistoryApi::devices(&store);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, nlohmann::json::parse(R"({"devices":["Press-1","lathe","press-2"]})"));
    // The table is dropped through the file's path while the store stays open, so the next query
    // fails inside SQLite and its own message must come out as the error, again with 200.
    SideDb(path).exec("DROP TABLE telemetry");
    auto failed = HistoryApi::devices(&store);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, nlohmann::json::parse(R"({"error":"no such table: telemetry"})"));
}

// Rows whose payload names them, so the order of a reply shows.
class HistoryQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<telemetry::TelemetryStore>(
            telemetry::TelemetryStore::open((dir_ / "data.db").string(), nullptr).value());
        std::vector<telemetry::TelemetryRow> rows;
        // press: 10:00:00.000, 10:30, 11:00:00.000, 11:00:00.001; lathe at 10:15. Two rows share 11:00.
        const std::int64_t ten = 1'767'261'600'000;  // 2026-01-01T10:00:00Z
        rows.push_back(raw_row("press", ten, R"({"n":"p1"})"));
        rows.push_back(raw_row("lathe", ten + 900'000, R"({"n":"l1"})"));
        rows.push_back(raw_row("press", ten + 1'800'000, R"({"n":"p2"})"));
        rows.push_back(raw_row("press", ten + 3'600'000, R"({"n":"p3"})"));
        rows.push_back(raw_row("press", ten + 3'600'000, R"({"n":"p4"})"));
        rows.push_back(raw_row("press", ten + 3'600'001, R"({"n":"p5"})"));
        // Inserted last but timed at 10:01, so a newest-first read meets it between l1 and p1, not
        // at the front.
        rows.push_back(raw_row("press", ten + 60'000, "not json"));
        ASSERT_TRUE(store_->insert_batch(rows));
    }
    // Returns the "n" of the records in reply order.
    std::vector<std::string> names(const HistoryQuery& query) {
        const auto reply = HistoryApi::history(store_.get(), query);
        EXPECT_EQ(reply.status, 200);
        std::vector<std::string> out;
        // An error body would otherwise pass as an empty list and satisfy the cases that expect no
        // rows, so the failure is recorded here before the empty result goes back.
        if (!reply.body.contains("data")) {
            ADD_FAILURE() << reply.body;
            return out;
        }
        // The count has to be that of the records sent, not of the rows read: a row left out for
        // not being JSON lowers it too.
        EXPECT_EQ(reply.body["count"], reply.body["data"].size());
        for (const auto& record : reply.body["data"]) out.push_back(record["n"]);
        return out;
    }
    TempDir dir_;
    std::unique_ptr<telemetry::TelemetryStore> store_;
};

TEST_F(HistoryQueryTest, ReadsByDeviceAndWindow) {
    using V = std::vector<std::string>;
    const auto q = [](std::optional<std::string> device, std::optional<std::string> from, std::optional<std::string> to,
                      std::optional<std::uint64_t> limit) {
        return HistoryQuery{std::move(device), std::move(from), std::move(to), limit};
    };
    // Newest first across devices; the row that is not JSON is left out.
    EXPECT_EQ(names(q({}, {}, {}, {})), (V{"p5", "p4", "p3", "p2", "l1", "p1"}));
    // p4 and p3 share 11:00:00.000; newest first, the later insertion wins the tie, so the two
    // rows are p5 and p4.
    EXPECT_EQ(names(q({}, {}, {}, 2)), (V{"p5", "p4"}));
    // Zero is a limit of its own and gives no rows; it does not fall back to the default.
    EXPECT_EQ(names(q({}, {}, {}, 0)), V{});
    // A window without a device is checked, not applied.
    EXPECT_EQ(names(q({}, "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", 2)), (V{"p5", "p4"}));
    EXPECT_EQ(names(q("press", {}, {}, 3)), (V{"p5", "p4", "p3"}));
    // Both boundary milliseconds included, oldest first, ties by insertion.
    EXPECT_EQ(names(q("press", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", {})), (V{"p1", "p2", "p3", "p4"}));
    // 12:00 at +01:00 is 11:00 UTC, so the window is one millisecond long: p3 and p4 lie on its
    // start, p5 on its end, and p2 at 10:30 falls out.
    EXPECT_EQ(names(q("press", "2026-01-01T12:00:00+01:00", "2026-01-01T11:00:00.001Z", {})), (V{"p3", "p4", "p5"}));
    // A window that ends before it starts is answered with no rows, not refused.
    EXPECT_EQ(names(q("press", "2026-01-01T11:00:00Z", "2026-01-01T10:00:00Z", {})), V{});
    EXPECT_EQ(names(q("drill", {}, {}, {})), V{});
}

TEST_F(HistoryQueryTest, RefusalsInTheirOrder) {
    struct Case {
        HistoryQuery query;
        const char* error;
    };
    const std::string long_id(257, 'x');
    // The second case has two faults, an empty id and a missing 'to', and shows that the id is
    // judged first. The third shows that a lone 'from' is refused even without a device, and the
    // fifth that a bare date is not a timestamp.
    const std::vector<Case> cases = {
        {{long_id, {}, {}, {}}, "device_id too long (max 256 characters)"},
        {{"", "2026-01-01T10:00:00Z", {}, {}}, "device_id cannot be empty"},
        {{{}, "2026-01-01T10:00:00Z", {}, {}}, "Both 'from' and 'to' are required for time range queries"},
        {{"press", {}, "2026-01-01T10:00:00Z", {}}, "Both 'from' and 'to' are required for time range queries"},
        {{"press", "2026-01-01", "2026-01-01T10:00:00Z", {}}, "Invalid 'from' timestamp. Use RFC 3339 format."},
        {{"press", "2026-01-01T10:00:00Z", "soon", {}}, "Invalid 'to' timestamp. Use RFC 3339 format."},
    };
    for (const auto& c : cases) {
        const auto reply = HistoryApi::history(store_.get(), c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}})) << c.error;
    }
    // 256 characters is the last length taken; no such device exists, so the reply is an empty
    // list and not an error.
    EXPECT_EQ(HistoryApi::history(store_.get(), {std::string(256, 'x'), {}, {}, {}}).body["count"], 0);
    // Characters, not bytes: 200 two-byte letters are within the limit, 257 are not.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(HistoryApi::history(store_.get(), {accented, {}, {}, {}}).body["count"], 0);
    std::string too_many;
    for (int i = 0; i < 257; ++i) too_many += "\xC3\xA9";
    EXPECT_EQ(HistoryApi::history(store_.get(), {too_many, {}, {}, {}}).body,
              nlohmann::json({{"error", "device_id too long (max 256 characters)"}}));
    EXPECT_EQ(HistoryApi::history(nullptr, {}).body, nlohmann::json({{"error", "Storage not configured"}}));
}

// Each query stops once the records it read pass the answer's text budget,
// whatever its row limit: large records never make a reply of gigabytes.
TEST_F(HistoryQueryTest, AnAnswerStopsAtItsTextBudget) {
    const std::string big = R"({"n":"big","pad":")" + std::string(1u << 20, 'x') + R"("})";
    // The read stops with the row that takes the total past the budget, and that row is still
    // returned: with a budget of 10 and rows of 3, 10 / 3 + 1 = 4 rows, 12 in total.
    const std::size_t rows_in_budget = telemetry::kMaxAnswerTextBytes / big.size() + 1;
    std::vector<telemetry::TelemetryRow> rows;
    const std::int64_t start = 1'767'300'000'000;
    // Eight rows more than the budget takes, so a read that ignored it would return a higher
    // count. They are later than the seeded rows, so a newest-first read meets them first.
    for (std::size_t i = 0; i < rows_in_budget + 8; ++i)
        rows.push_back(raw_row("mill", start + static_cast<std::int64_t>(i), big));
    ASSERT_TRUE(store_->insert_batch(rows));
    struct Case {
        const char* what;
        HistoryQuery query;
    };
    const std::vector<Case> cases = {
        {"every device", {{}, {}, {}, 10'000}},
        {"one device", {"mill", {}, {}, 10'000}},
        {"one device in a window", {"mill", "2026-01-01T00:00:00Z", "2026-12-31T00:00:00Z", 10'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = HistoryApi::history(store_.get(), c.query);
        ASSERT_EQ(reply.status, 200);
        ASSERT_TRUE(reply.body.contains("count")) << reply.body.dump().substr(0, 200);
        EXPECT_EQ(reply.body["count"], rows_in_budget);
    }
}

TEST_F(HistoryQueryTest, LimitIsCappedAtTenThousand) {
    std::vector<telemetry::TelemetryRow> rows;
    for (int i = 0; i < 10'050; ++i) rows.push_back(row_at("bulk", i));
    ASSERT_TRUE(store_->insert_batch(rows));
    // The newest rows include the fixture's one that is not JSON: read, then
    // left out.
    EXPECT_EQ(HistoryApi::history(store_.get(), {{}, {}, {}, 50'000}).body["count"], 9'999);
    // Without a limit 100 rows are read, and the one that is not JSON among them leaves 99.
    EXPECT_EQ(HistoryApi::history(store_.get(), {}).body["count"], 99);
}

}  // namespace
}  // namespace kelm::api::routes
