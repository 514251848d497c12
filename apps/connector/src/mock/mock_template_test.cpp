/*
 * Pins what placeholders turn into, in text and in JSON values, using contexts built by hand
 * instead of real requests. Most cases share one order request whose method, path, query, headers
 * and body agree with one another. Clock and UUID values change from call to call, so these are
 * checked by shape, not by value.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "mock/mock_template.hpp"

namespace kelm::mock {
namespace {

using nlohmann::json;

// The query name and the header name are each given twice to show that the first wins. Header
// names are in lower case as the lookup requires, and the body holds a null member to set against
// a missing one.
TemplateContext order_context() {
    TemplateContext ctx;
    ctx.method = "POST";
    ctx.path = "/orders/7";
    ctx.query = {{"q", "first"}, {"q", "second"}, {"a b", "c d"}};
    ctx.headers = {{"x-trace", "t-1"}, {"x-trace", "t-2"}};
    ctx.body_text = R"({"order":{"lines":[{"sku":"A1"}]},"x":null,"one":[5]})";
    ctx.body_json = json::parse(ctx.body_text);
    ctx.path_params = {{"id", "7"}};
    ctx.call = 3;
    return ctx;
}

TEST(MockTemplateText, PlaceholdersInText) {
    const auto ctx = order_context();
    struct Case {
        const char* text;
        std::string out;
    };
    // Unknown names and nulls vanish from text, while malformed placeholders such as "${}" and
    // "${now" stay as written. A blank inside a name counts, as in "a b"; only the ends are
    // trimmed.
    const std::vector<Case> cases = {
        {"JE-${call}", "JE-3"},
        {"a${nope}b", "ab"},
        {"${NOW}", ""},
        {"${}", "${}"},
        {"${now", "${now"},
        {"${a${b}}", "}"},
        {"${request.header.X-Trace}", "t-1"},
        {"${request.query.q}/${request.query.a b}", "first/c d"},
        {"${request.path.id} ${request.path.nope}", "7 "},
        {"${request.method} ${request.path}", "POST /orders/7"},
        {"[${request.body.order}]", R"([{"lines":[{"sku":"A1"}]}])"},
        {"${request.body.order.lines.0.sku}", "A1"},
        {"${request.body.x}|", "|"},
        {"no placeholder", "no placeholder"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_mock_template(c.text, ctx, TemplateEscape::none), c.out) << c.text;
    // Names are trimmed; the clock is read per lookup.
    const auto ms = render_mock_template("${ \t now_ms \t}", ctx, TemplateEscape::none);
    // Needed beside the digit check, which an empty string would pass too.
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
    const auto now = render_mock_template("${ now }", ctx, TemplateEscape::none);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << now;
}

// The template's own quotes and tags come through unchanged; only the inserted value is escaped.
// With no escaping, the same input yields text that is no longer valid JSON.
TEST(MockTemplateText, EscapingOfSubstitutedValuesOnly) {
    TemplateContext ctx;
    ctx.query = {{"q", R"(say "hi")"}, {"x", "x<y"}};
    EXPECT_EQ(render_mock_template(R"({"q":"${request.query.q}"})", ctx, TemplateEscape::json),
              R"({"q":"say \"hi\""})");
    EXPECT_EQ(render_mock_template(R"({"q":"${request.query.q}"})", ctx, TemplateEscape::none),
              R"({"q":"say "hi""})");
    EXPECT_EQ(render_mock_template("<v>${request.query.x}</v>", ctx, TemplateEscape::xml), "<v>x&lt;y</v>");
}

TEST(MockTemplateValue, WholeStringKeepsItsJsonType) {
    const auto ctx = order_context();
    const json body = {{"id", "JE-${call}"},
                       {"n", "${call}"},
                       {"blank", " ${call}"},
                       {"sku", "${request.body.order.lines.0.sku}"},
                       {"order", "${request.body.order}"},
                       {"nope", "${nope}"},
                       {"x", "${request.body.x}"},
                       {"list", json::array({"${call}", 1, true, nullptr})},
                       {"${call}", 1.5}};
    const auto out = render_mock_value(body, ctx);
    EXPECT_EQ(out["id"], "JE-3");
    EXPECT_EQ(out["n"], 3u);
    // Checked apart from the value, because nlohmann's comparison treats 3 and 3.0 as equal.
    EXPECT_TRUE(out["n"].is_number_unsigned());
    // One leading blank makes the string more than a placeholder, so the number turns into text.
    EXPECT_EQ(out["blank"], " 3");
    EXPECT_EQ(out["sku"], "A1");
    EXPECT_EQ(out["order"], (json{{"lines", json::array({{{"sku", "A1"}}})}}));
    EXPECT_TRUE(out["nope"].is_null());
    EXPECT_TRUE(out["x"].is_null());
    EXPECT_EQ(out["list"], json::array({3u, 1, true, nullptr}));
    EXPECT_EQ(out["${call}"], 1.5) << "member names are not templates";
}

TEST(MockTemplateValue, BodyPathIndexRules) {
    TemplateContext ctx;
    ctx.body_json = json{{"a", json::array({"first"})}, {"", {{"", "empty"}}}};
    struct Case {
        const char* path;
        std::optional<json> value;
    };
    // The path "." is two empty segments and reaches the value under the two empty keys. "a."
    // fails because an empty segment is no index, and the twenty nines do not fit in 64 bits.
    // "a.0.b" fails as it tries to step into a string.
    const std::vector<Case> cases = {
        {"a.0", json("first")},   {"a.+0", json("first")}, {"a.-0", std::nullopt},     {"a.", std::nullopt},
        {"a.0x1", std::nullopt},  {"a.1", std::nullopt},   {"a.+", std::nullopt},      {"a.99999999999999999999", std::nullopt},
        {"a.0.b", std::nullopt},  {"b", std::nullopt},     {".", json("empty")},
    };
    // Comparing optionals keeps a missing value apart from a JSON null.
    for (const auto& c : cases)
        EXPECT_EQ(MockTemplate::lookup_var(std::string("request.body.") + c.path, ctx), c.value) << c.path;
    // Without a parsed body the dotted form gives none, while the plain form still gives the body
    // text, here empty.
    TemplateContext no_body;
    EXPECT_FALSE(MockTemplate::lookup_var("request.body.a", no_body));
    EXPECT_EQ(MockTemplate::lookup_var("request.body", no_body), json(""));
}

// Two placeholders in one text must differ, so the value is made per placeholder and not per call.
TEST(MockTemplateValue, EachUuidIsNew) {
    const TemplateContext ctx;
    const auto text = render_mock_template("${uuid} ${uuid}", ctx, TemplateEscape::none);
    const std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    // Two UUIDs of 36 characters and a blank make 73. Stopping on a mismatch also keeps substr(37)
    // from throwing on a shorter text.
    ASSERT_EQ(text.size(), 73u) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, 36), v4)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(37), v4)) << text;
    EXPECT_NE(text.substr(0, 36), text.substr(37));
}

}  // namespace
}  // namespace kelm::mock
