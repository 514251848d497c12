/*
 * Checks the outcome helpers by comparing serialized text, so a missing, extra or altered member
 * shows up as a difference. The tables pair an input with its exact expected text. nlohmann's
 * default object keeps members sorted by name, so the expected strings are in that order whatever
 * the order of the input.
 */
#include "api/mcp/tool_outcome.hpp"

#include <gtest/gtest.h>

#include "api/api_types.hpp"
#include "core/json_writer.hpp"

namespace kelm::api::mcp {
namespace {

nlohmann::json parse(const char* text) {
    return nlohmann::json::parse(text);
}

// The prefix puts `is_error` into the compared string, so a right body with the wrong flag fails
// too.
std::string text_of(const ToolOutcome& o) {
    return (o.is_error ? "error " : "success ") + core::to_json_text(o.value);
}

TEST(ToolOutcome, ApiRepliesBecomeErrorValues) {
    struct Case {
        int status;
        const char* body;
        const char* want;
    };
    // The third body claims 500, yet the reply's own 409 replaces it. The string and the array
    // gain nothing, because they have no members to set.
    const Case cases[] = {
        {404, R"({"ok":false,"error":"no such case"})",
         R"(error {"error":"no such case","http_status":404,"ok":false})"},
        {409, R"({"error":"changed","code":"version_conflict"})",
         R"(error {"code":"version_conflict","error":"changed","http_status":409,"ok":false})"},
        {409, R"({"error":"x","http_status":500})", R"(error {"error":"x","http_status":409,"ok":false})"},
        // An existing `ok` stays, whatever it holds.
        {500, R"({"ok":true,"error":"odd"})", R"(error {"error":"odd","http_status":500,"ok":true})"},
        {400, R"("plain text")", R"(error "plain text")"},
        {503, "[1,2]", "error [1,2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(api_reply_to_tool_result(ApiReply{c.status, parse(c.body)})), c.want) << c.body;
        // The same reply inside std::expected must give the same text. It reaches the other
        // overload: std::expected has no `status` member, so ApiReplyLike rules out the
        // plain-reply template.
        std::expected<nlohmann::json, ApiReply> completion = std::unexpected(ApiReply{c.status, parse(c.body)});
        EXPECT_EQ(text_of(api_reply_to_tool_result(completion)), c.want) << c.body;
    }
    // A success body is carried unchanged and gains no `ok`.
    std::expected<nlohmann::json, ApiReply> done = parse(R"({"items":[]})");
    EXPECT_EQ(text_of(api_reply_to_tool_result(done)), R"(success {"items":[]})");
    // A plain reply succeeds through its 2xx status; the std::expected above succeeds by holding a
    // value, with no status to look at.
    EXPECT_EQ(text_of(api_reply_to_tool_result(ApiReply{200, parse(R"({"n":1})")})), R"(success {"n":1})");
}

TEST(ToolOutcome, EnsureErrorResultDecidesByTheBody) {
    // The fallback message appears only in the {"ok":false} row, the one failure without an
    // `error` key. {"error":null} keeps its null, since the key's presence counts and not its
    // value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ok":true,"error":"x"})", R"(success {"error":"x","ok":true})"},
        {R"({"error":"x"})", R"(error {"error":"x","ok":false})"},
        {R"({"ok":false})", R"(error {"error":"config unavailable","ok":false})"},
        {R"({"ok":false,"error":"kept"})", R"(error {"error":"kept","ok":false})"},
        {R"({"ok":"false"})", R"(success {"ok":"false"})"},
        {R"({"ok":null,"error":"x"})", R"(success {"error":"x","ok":null})"},
        {R"({"error":null})", R"(error {"error":null,"ok":false})"},
        {"{}", "success {}"},
        {"[]", "success []"},
        {R"("text")", R"(success "text")"},
    };
    for (const auto& [body, want] : cases)
        EXPECT_EQ(text_of(ensure_error_result(parse(body), "config unavailable")), want) << body;
}

TEST(ToolOutcome, HintOnlyOnTheIntegerConflict) {
    const std::string hint =
        R"("hint":"the live flow changed after you read it: get_flow again, re-apply your edits on the new version, then deploy")";
    // An old hint is replaced. The status must be an integer member, so "409", 409.0 and an array
    // holding 409 pass through unchanged.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"error":"x","http_status":409,"ok":false})",
         R"({"error":"x",)" + hint + R"(,"http_status":409,"ok":false})"},
        {R"({"hint":"old","http_status":409})", "{" + hint + R"(,"http_status":409})"},
        {R"({"error":"x","http_status":422,"ok":false})", R"({"error":"x","http_status":422,"ok":false})"},
        {R"({"error":"x","http_status":"409"})", R"({"error":"x","http_status":"409"})"},
        {R"({"error":"x","http_status":409.0})", R"({"error":"x","http_status":409.0})"},
        {R"({"error":"x","ok":false})", R"({"error":"x","ok":false})"},
        {"[409]", "[409]"},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(core::to_json_text(live_flow_changed_error(parse(value))), want) << value;
}

TEST(ToolOutcome, SmallBuilders) {
    // The argument types are spelled out to reach each overload in turn.
    EXPECT_EQ(core::to_json_text(tool_error_json(std::string_view("nope"))), R"({"error":"nope","ok":false})");
    EXPECT_EQ(core::to_json_text(tool_error_json(std::string("nope"))), R"({"error":"nope","ok":false})");
    Error e("line assurance is not running");
    // A status is set here to show that it does not reach the JSON value.
    e.status = 503;
    EXPECT_EQ(core::to_json_text(service_error_json(e)), R"({"error":"line assurance is not running","ok":false})");
    EXPECT_EQ(core::to_json_text(json_with_field(parse(R"({"a":1,"b":2})"), "a", "x")), R"({"a":"x","b":2})");
    EXPECT_EQ(core::to_json_text(json_with_field(parse("[1]"), "a", "x")), "[1]");
    EXPECT_EQ(core::to_json_text(json_with_field(parse("null"), "a", "x")), "null");
}

}  // namespace
}  // namespace kelm::api::mcp
