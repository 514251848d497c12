#include "sinks/push/requests_ahead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/thread_start.hpp"

namespace kelm::sinks::push {
namespace {

PushSettings batch_settings() {
    PushSettings s;
    s.name = "cell-4";
    s.push_endpoint = "https://cloud.example/ingest";
    s.hmac_secret = "s3cret";
    s.batch = BatchPushConfig{};
    s.batch->enabled = true;
    return s;
}

std::string header_value(const net::HttpRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "";
}

// A page of batch envelopes, each with its own sequence, and single records
// between them.
std::vector<QueuedPush> page(int rows) {
    std::vector<QueuedPush> out;
    for (int i = 0; i < rows; ++i) {
        if (i % 3 == 2) {
            out.push_back({i + 1, R"({"machine":"M)" + std::to_string(i) + R"("})", PushRowKind::single, 0});
        } else {
            out.push_back({i + 1,
                           R"({"connector":"line-1","records":[{"row":)" + std::to_string(i) + R"(}],"sequence":)" +
                               std::to_string(100 + i) + "}",
                           PushRowKind::hmac_batch, 0});
        }
    }
    return out;
}

// What the worker would send for each row, built on its own thread; the
// timestamps and the signature over them are the only parts that may
// differ.
void expect_same_as_built_here(const RequestsAhead::Prepared& taken, const QueuedPush& row, const PushSettings& s) {
    const auto here = build_push_request(row, s, 1700000000);
    const auto& a = std::get<net::HttpRequest>(taken);
    const auto& b = std::get<net::HttpRequest>(here);
    EXPECT_EQ(a.url, b.url) << row.id;
    EXPECT_EQ(a.body, b.body) << row.id;
    EXPECT_EQ(header_value(a, "X-Signature"), header_value(b, "X-Signature")) << row.id;
    EXPECT_EQ(header_value(a, "X-Batch-Id"), header_value(b, "X-Batch-Id")) << row.id;
    EXPECT_FALSE(header_value(a, "X-Kelm-Timestamp").empty()) << row.id;
    ASSERT_EQ(a.headers.size(), b.headers.size()) << row.id;
    for (std::size_t i = 0; i < a.headers.size(); ++i) EXPECT_EQ(a.headers[i].first, b.headers[i].first) << row.id;
}

TEST(RequestsAhead, EveryRowsRequestInOrderWhateverThePage) {
    const PushSettings s = batch_settings();
    for (const int rows : {1, 2, 7}) {
        const auto rows_of_page = page(rows);
        RequestsAhead requests(rows_of_page, s);
        for (std::size_t i = 0; i < rows_of_page.size(); ++i)
            expect_same_as_built_here(requests.take(i), rows_of_page[i], s);
    }
    // Single records only: built on the caller's thread, the same requests.
    std::vector<QueuedPush> singles{{1, "{}", PushRowKind::single, 0}, {2, "[]", PushRowKind::single, 0}};
    RequestsAhead requests(singles, s);
    for (std::size_t i = 0; i < singles.size(); ++i) expect_same_as_built_here(requests.take(i), singles[i], s);
}

TEST(RequestsAhead, WithNoThreadToSpareEachRowIsBuiltWhenTaken) {
    const PushSettings s = batch_settings();
    const auto rows = page(5);
    core::test_support::RefuseThreadStarts refuse;
    RequestsAhead requests(rows, s);
    for (std::size_t i = 0; i < rows.size(); ++i) expect_same_as_built_here(requests.take(i), rows[i], s);
}

TEST(RequestsAhead, APageLeftEarlyLetsItsThreadGo) {
    const PushSettings s = batch_settings();
    const auto rows = page(9);
    for (const std::size_t taken : {0u, 1u, 4u}) {
        RequestsAhead requests(rows, s);
        for (std::size_t i = 0; i < taken; ++i) expect_same_as_built_here(requests.take(i), rows[i], s);
        // Leaving the page here, as a retry does, ends without waiting for
        // the rows not taken.
    }
}

TEST(RequestsAhead, ARefusalBuiltAheadReachesItsRow) {
    PushSettings s = batch_settings();
    std::vector<QueuedPush> rows{{1, R"({"connector":"c","records":[],"sequence":1})", PushRowKind::hmac_batch, 0},
                                 {2, R"({"records":[]})", PushRowKind::kelmdesk_batch, 0}};
    RequestsAhead requests(rows, s);
    EXPECT_TRUE(std::holds_alternative<net::HttpRequest>(requests.take(0)));
    // No token for the kelmdesk envelope: the same refusal as built here.
    const auto refused = requests.take(1);
    ASSERT_TRUE(std::holds_alternative<PushOutcome>(refused));
    EXPECT_EQ(std::get<PushOutcome>(refused).kind, PushOutcome::Kind::retry);
}

}  // namespace
}  // namespace kelm::sinks::push
