/*
 * Pins the JSON and status of app errors, the record handed to a flow, and the reading and paging
 * of a list request. The functions are called directly, with no stores and no coroutine. Most
 * tests walk a table of cases, and bodies are compared as parsed JSON, so the order of keys does
 * not matter. The paging test follows the path of a real request: the text is read, the window is
 * worked out and the reply is built from the same request.
 */
#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"
#include "apps/records/app_error.hpp"
#include "apps/runtime/data_request.hpp"
#include "apps/runtime/flow_call.hpp"

namespace kelm::apps::runtime {
namespace {

using iam::Role;
using nlohmann::json;
using records::AppErrorKind;
using records::RecordStoreError;
using testing::J;

TEST(AppError, StatusAndBodyPerKind) {
    struct Case {
        AppError error;
        int status;
        const char* body;
    };
    // Built apart from the table because its problems are set after construction. The message is
    // left empty, since the body has its own fixed text for this kind.
    AppError mismatch = AppError::of(AppErrorKind::SchemaMismatch, "");
    mismatch.problems = {{"/title", "too short"}};
    // `forbidden` takes the role needed first and the caller's second, and only that form puts
    // roles in the body; `Denied` is also 403 but carries text alone. `flow_failed` keeps the
    // status it is given, so a flow still running gives 202 with `ok` false, and absent text
    // becomes a general sentence.
    const Case cases[] = {
        {AppError::of(AppErrorKind::NotFound, "no source 'x'"), 404, R"({"ok": false, "error": "no source 'x'"})"},
        {AppError::forbidden("source 'orders'", Role::Operator, Role::Viewer), 403,
         R"({"ok": false, "error": "source 'orders' needs the operator role", "required_role": "operator",
             "role": "viewer"})"},
        {AppError::of(AppErrorKind::Denied, "not yours"), 403, R"({"ok": false, "error": "not yours"})"},
        {AppError::of(AppErrorKind::Invalid, "bad"), 422, R"({"ok": false, "error": "bad"})"},
        {mismatch, 422,
         R"({"ok": false, "result": "failed", "error": "the data does not match the schema",
             "errors": [{"path": "/title", "message": "too short"}]})"},
        {AppError::of(AppErrorKind::Conflict, "c"), 409, R"({"ok": false, "error": "c"})"},
        {AppError::of(AppErrorKind::Unavailable, "u"), 503, R"({"ok": false, "error": "u"})"},
        {AppError::flow_failed("retry", 503, std::nullopt), 503,
         R"({"ok": false, "result": "retry", "error": "the flow did not complete"})"},
        {AppError::flow_failed("failed", 422, "amount missing"), 422,
         R"({"ok": false, "result": "failed", "error": "amount missing"})"},
        {AppError::flow_failed("pending", 202, "the flow is still running"), 202,
         R"({"ok": false, "result": "pending", "error": "the flow is still running"})"},
        {AppError::of(AppErrorKind::Internal, "i"), 500, R"({"ok": false, "error": "i"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.http_status(), c.status) << c.body;
        EXPECT_EQ(c.error.to_json(), J(c.body));
    }
}

TEST(AppError, FromRecordStore) {
    struct Case {
        RecordStoreError error;
        AppErrorKind kind;
        const char* message;
    };
    // The number in `conflict` is the current revision and the one in `full` is the limit. Both
    // become `Conflict`, so after the mapping only the message tells them apart.
    const Case cases[] = {
        {RecordStoreError::not_found(), AppErrorKind::NotFound, "no such record"},
        {RecordStoreError::conflict(4), AppErrorKind::Conflict,
         "the record was changed by someone else (now revision 4)"},
        {RecordStoreError::full(3), AppErrorKind::Conflict, "the collection holds its maximum of 3 records"},
        {RecordStoreError::invalid("bad field"), AppErrorKind::Invalid, "bad field"},
        {RecordStoreError::database("disk I/O error"), AppErrorKind::Internal, "disk I/O error"},
    };
    for (const auto& c : cases) {
        const AppError e = records::record_error_to_app_error(c.error);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(AppFlowRecord, ParamsBecomeTheRecordWithTheServersApp) {
    iam::Identity caller;
    caller.name = "ana";
    caller.role = Role::Operator;
    const auto at = core::parse_rfc3339_strict("2026-03-01T08:00:00Z").value();
    const json app = J(R"({"id": "fin", "slug": ""})");
    // The empty slug falls back to the id `fin`, the time is written with `+00:00` in place of
    // `Z`, and the email that was not set shows as null.
    const json expected_app = J(R"({"action": "notify", "at": "2026-03-01T08:00:00+00:00", "flow": "decide",
        "id": "fin", "slug": "fin", "user": {"email": null, "name": "ana", "role": "operator"}})");

    // Params that are not an object are wrapped under `value`.
    EXPECT_EQ(app_flow_record(app, "decide", "notify", json("abc"), caller, at),
              (json{{"value", "abc"}, {"_app", expected_app}}));
    // Null params are not wrapped: the record holds `_app` alone.
    EXPECT_EQ(app_flow_record(app, "decide", "notify", json(), caller, at), (json{{"_app", expected_app}}));
    // Top-level names with a leading underscore are dropped before the server's `_app` is added,
    // so the `admin` role sent here does not survive. The nested `_x` stays, because only the top
    // level is filtered.
    const json sent = J(R"({"_app": {"user": {"role": "admin"}}, "_draft": true, "a": {"_x": 1}})");
    EXPECT_EQ(app_flow_record(app, "decide", "notify", sent, caller, at),
              (json{{"a", {{"_x", 1}}}, {"_app", expected_app}}));
    // An app without an id or a slug gives empty text for both, not null or a missing key.
    const json no_id = app_flow_record(json::object(), "f", "s", json(), caller, at);
    EXPECT_EQ(no_id["_app"]["id"], "");
    EXPECT_EQ(no_id["_app"]["slug"], "");
}

// The wait is held between 1000 and 60000: 500 rises to 1000, 30000 is kept and 1000000 falls to
// 60000.
TEST(AppFlowRecord, WaitIsClamped) {
    EXPECT_EQ(app_flow_wait(0).count(), 1000);
    EXPECT_EQ(app_flow_wait(500).count(), 1000);
    EXPECT_EQ(app_flow_wait(30'000).count(), 30'000);
    EXPECT_EQ(app_flow_wait(1'000'000).count(), 60'000);
}

TEST(DataRequest, PageWindowAndReply) {
    struct Case {
        const char* body;
        std::uint64_t limit, offset, page, page_size;
    };
    // Page 3 of size 10 starts at 10 * 2 = 20, and page 0 counts as page 1. An export ignores both
    // numbers. In the first far case (page - 1) * 1000 is a multiple of 2^64, so a plain product
    // would wrap to exactly 0. In the last one page - 1 is the highest signed value itself, which
    // is reached without being cut. The page sent is still echoed as it came.
    const Case cases[] = {
        {"", 25, 0, 1, 25},
        {"{}", 25, 0, 1, 25},
        {R"({"page": 0})", 25, 0, 1, 25},
        {R"({"page": 3, "page_size": 10})", 10, 20, 3, 10},
        {R"({"page_size": 0})", 1, 0, 1, 1},
        {R"({"page_size": 5000})", 1000, 0, 1, 1000},
        {R"({"export": true, "page": 4, "page_size": 10})", 20000, 0, 1, 20000},
        // Far pages are held to the signed range, never wrapped back to the first rows.
        {R"({"page": 2305843009213693953, "page_size": 1000})", 1000, 9223372036854775807ULL, 2305843009213693953ULL,
         1000},
        {R"({"page": 9223372036854775808, "page_size": 1})", 1, 9223372036854775807ULL, 9223372036854775808ULL, 1},
    };
    for (const auto& c : cases) {
        auto req = read_data_req(c.body);
        ASSERT_TRUE(req) << c.body;
        const auto window = page_window(req->list);
        EXPECT_EQ(window.limit, c.limit) << c.body;
        EXPECT_EQ(window.offset, c.offset) << c.body;
        const json reply = data_reply(DataPage{{json(1)}, std::nullopt, std::nullopt, 7}, req->list);
        EXPECT_EQ(reply, (json{{"meta", nullptr}, {"page", c.page}, {"page_size", c.page_size},
                               {"record", nullptr}, {"rows", {1}}, {"total", 7}}))
            << c.body;
        // None of these bodies names `input`, so it stays an empty object, even for an empty body.
        EXPECT_EQ(req->input, json::object());
    }
}

TEST(DataRequest, RefusedBodies) {
    for (const char* body : {"[", R"({"sort": {"dir": "asc"}})", R"({"page": -1})", R"({"q": 3})", "[1]",
                             R"({"export": "yes"})", R"({"x": 1} trailing)",
                             // One member of `sort` given twice, even with the same value.
                             R"({"sort": {"field": "a", "field": "b"}})",
                             R"({"sort": {"field": "a", "dir": "asc", "dir": "desc"}})",
                             R"({"q": "x", "sort": {"dir": "asc", "field": "a", "dir": "asc"}})"})
        EXPECT_FALSE(read_data_req(body)) << body;
    // A search text past its bound, one byte over; at the bound it is read.
    const auto search = [](std::size_t bytes) { return R"({"q": ")" + std::string(bytes, 'a') + R"("})"; };
    // The bound counts bytes, so text outside ASCII reaches it with fewer characters.
    const auto long_search = read_data_req(search(257));
    ASSERT_FALSE(long_search);
    EXPECT_EQ(long_search.error(), "`q` is longer than 256 bytes");
    const auto longest = read_data_req(search(256));
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(longest->list.q, std::string(256, 'a'));
    auto repeated = read_data_req(R"({"sort": {"field": "a", "field": "b"}})");
    ASSERT_FALSE(repeated);
    // Only the start of the text is pinned; what may follow the field name is left open.
    EXPECT_TRUE(repeated.error().starts_with("duplicate field `field`")) << repeated.error();
    // Other members of `sort`, and repeated keys elsewhere, keep the last value.
    auto other = read_data_req(R"({"sort": {"field": "a", "x": 1, "x": 2}, "filters": {"s": 1, "s": 2}})");
    // `x` is not a member the reader knows, so its repeat is let through, and the repeated filter
    // `s` ends as 2.
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->list.filters, J(R"({"s": 2})"));
    // A null `input` counts as absent, a missing `dir` becomes empty text, and the unknown member
    // `other` is ignored.
    auto req = read_data_req(R"({"sort": {"field": "a"}, "input": null, "filters": {"s": 1}, "other": 1})");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->list.sort->dir, "");
    EXPECT_EQ(req->input, json::object());
    EXPECT_EQ(req->list.filters, J(R"({"s": 1})"));
}

}  // namespace
}  // namespace kelm::apps::runtime
