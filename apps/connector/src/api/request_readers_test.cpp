/*
 * Exercises the body, query and path readers through their public functions, checking statuses and
 * reply texts as a client would see them. A small record type is registered with the JSON layer so
 * that the typed reader has something to fill, and json_request builds the requests. The syntax
 * tests hold the typed and the tree reader against each other, so a change to one of them that
 * alters a message or a limit shows up here.
 */
#include "api/request_readers.hpp"

#include <gtest/gtest.h>

#include "core/json_text_reader.hpp"

namespace kelm::api::reader_test {
// Only `name` is required by the registration below, so a body holding nothing else is accepted.
struct Body {
    std::string name;
    std::uint32_t count = 0;
    std::vector<std::uint32_t> items;
};
}  // namespace kelm::api::reader_test

namespace kelm::core {
// The specialisation has to sit in kelm::core and come before the first use of read_json_body with
// this type, since the template looks the record's description up by type.
template <>
struct RecordInfo<api::reader_test::Body> {
    using R = api::reader_test::Body;
    static constexpr std::string_view name = "Body";
    // The large and deep body tests depend on this setting: their extra keys must be passed over,
    // not refused.
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("name", &R::name).required(), field("count", &R::count), field("items", &R::items)};
};
}  // namespace kelm::core

namespace kelm::api {
namespace {

// An empty `content_type` leaves the header out altogether, which is how the missing-header case
// is made.
http::Request json_request(std::string body, std::string content_type = "application/json") {
    http::Request r;
    r.method = "POST";
    r.target = "/x";
    if (!content_type.empty()) r.headers.push_back({"Content-Type", content_type});
    r.body = std::move(body);
    return r;
}

TEST(JsonBodyReader, Refusals) {
    struct Case {
        std::string body;
        std::string content_type;
        int status;  // 0: read
        std::string prefix;
    };
    // The rows cover each refusal status in turn. The last has valid syntax but gives `name`
    // twice, and it expects 422 rather than 400. Where a prefix ends in ": " the reason after it
    // is left open.
    const std::vector<Case> cases = {
        {R"({"name":"a"})", "application/json", 0, ""},
        {R"({"name":"a"})", "application/json; charset=utf-8", 0, ""},
        {R"({"name":"a"})", "application/merge-patch+json", 0, ""},
        {R"({"name":"a"})", "", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"count":1})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {R"({"name":"a","items":[1,"x"]})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: items[1]: "},
        {R"({"name":"a","name":"b"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " / " + c.content_type);
        auto got = read_json_body<reader_test::Body>(json_request(c.body, c.content_type));
        if (c.status == 0) {
            EXPECT_TRUE(got.has_value());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, c.status);
        // Each refusal must be plain text, even though the request was JSON.
        EXPECT_EQ(find_header(got.error().headers, "content-type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_TRUE(got.error().body.starts_with(c.prefix)) << got.error().body;
    }
}

// The typed reader judges a body's syntax without building its tree; its
// refusals must be the tree reader's, word for word and position for position.
TEST(JsonBodyReader, SyntaxRefusalsMatchTheTreeReader) {
    // Covers empty input, cut-off text, bad escapes, a lone surrogate, a raw byte that is not
    // UTF-8, malformed numbers and excessive nesting. The row with 128 brackets sits just past the
    // accepted depth, and the one with 10,000 is far beyond it.
    const std::vector<std::string> bodies = {
        "",
        "   ",
        R"({"name":)",
        R"({"name":"a",})",
        R"({"name":"a"} x)",
        R"({"name":"a" "count":1})",
        R"({name:"a"})",
        R"({"name":"\q"})",
        R"({"name":"\ud800"})",
        "{\"name\":\"\xff\"}",
        R"({"count":01})",
        R"({"count":1e})",
        R"([1,2,])",
        "nul",
        std::string(128, '[') + std::string(128, ']'),
        std::string(10'000, '[') + std::string(10'000, ']'),
    };
    for (const auto& body : bodies) {
        // The trace is cut to 40 bytes because the longest body runs to 20,000.
        SCOPED_TRACE(body.substr(0, 40));
        auto tree = core::parse_json_text(body);
        ASSERT_FALSE(tree.has_value());
        // The expected text is taken from the tree reader's own error, so the test demands
        // agreement between the readers and does not fix the wording itself.
        const std::string expected = "Failed to parse the request body as JSON: " + tree.error().message;
        auto typed = read_json_body<reader_test::Body>(json_request(body));
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error().status, 400);
        EXPECT_EQ(typed.error().body, expected);
        // read_json_body_value is checked as well, so both public ways of reading a body give one
        // answer.
        auto value = read_json_body_value(json_request(body));
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().body, expected);
    }
}

// A large body of unknown keys is read, the keys passed over, and its
// nesting at the limit still counts as JSON.
TEST(JsonBodyReader, ReadsLargeAndDeepBodiesItAccepts) {
    std::string keys = R"({"name":"a")";
    // Adds 100,000 keys that the record does not know, each with the value 0; `name` comes first
    // and must survive them.
    for (int i = 0; i < 100'000; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
    keys += "}";
    auto wide = read_json_body<reader_test::Body>(json_request(keys));
    ASSERT_TRUE(wide.has_value()) << wide.error().body;
    EXPECT_EQ(wide->name, "a");

    // The object is one level and the arrays add 126, making 127 in all. Together with the refused
    // 128 brackets above, this pins the limit from both sides.
    const std::string deep = R"({"name":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_json_body<reader_test::Body>(json_request(deep)).has_value());
}

TEST(QueryReader, KnownKeysRepeatedAndNumbers) {
    // One string covers several rules: '+' and "%21" are decoded, `flag` has no '=', and `other`
    // is repeated but not among the known keys, so it neither fails nor appears.
    auto ok = read_query("limit=5&q=a+b%21&other=1&other=2&flag", {"limit", "q", "flag"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("q"), "a b!");
    EXPECT_EQ(ok->at("flag"), "");
    EXPECT_FALSE(ok->contains("other"));
    // value() throws if the reader refused, and the star then opens the inner optional; the absent
    // key below has a successful outer result with nothing inside.
    EXPECT_EQ(*query_u64(*ok, "limit").value(), 5u);
    EXPECT_FALSE(query_u64(*ok, "absent").value().has_value());

    auto twice = read_query("limit=1&limit=2", {"limit"});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().status, 400);
    EXPECT_EQ(twice.error().body, "Failed to deserialize query string: duplicate field `limit`");

    // read_query accepts all of these, since it does not know which keys are numbers; the refusal
    // comes from query_u64. "-1" fails at its sign, "1.5" at the dot, and the last one for being
    // empty.
    for (const std::string bad : {"limit=-1", "limit=1.5", "limit=x", "limit="}) {
        auto values = read_query(bad, {"limit"});
        ASSERT_TRUE(values);
        auto n = query_u64(*values, "limit");
        ASSERT_FALSE(n) << bad;
        EXPECT_EQ(n.error().status, 400);
        EXPECT_TRUE(n.error().body.starts_with("Failed to deserialize query string: ")) << n.error().body;
    }
    // The signed reader accepts the minus sign that the unsigned one refuses above.
    auto negative = read_query("before=-7", {"before"});
    EXPECT_EQ(*query_i64(*negative, "before").value(), -7);
}

TEST(PathSegmentReader, DecodesAndRefusesBadUtf8) {
    // A '+' stays a plus in a path segment, unlike in the query test, where it becomes a space.
    EXPECT_EQ(decode_path_segment("name", "a%2Fb+c").value(), "a/b+c");
    EXPECT_EQ(decode_path_segment("name", "caf%C3%A9").value(), "caf\xC3\xA9");
    // The byte 0xFF cannot occur anywhere in UTF-8, so this escape decodes but is then refused,
    // and the label passed in appears in the message.
    auto bad = decode_path_segment("name", "%FF");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().body, "Invalid URL: Invalid UTF-8 in `name`");
}

}  // namespace
}  // namespace kelm::api
