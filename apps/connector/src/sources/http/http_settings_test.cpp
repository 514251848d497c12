/*
 * Pins how the HTTP settings are read from YAML and JSON and written back. Good inputs are
 * compared by their written JSON, which shows defaults and omitted members at once, and bad inputs
 * by their exact error text. Changing a field's name, order, type or default in the RecordInfo
 * declarations therefore shows up here.
 */
#include "sources/http/http_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::http {
namespace {

using namespace sources::settings_testing;

TEST(HttpAdapterConfig, EnabledIsRequired) {
    // A null sources reads as an empty list, and the interval left out of a source is written with
    // its default of 10000.
    const WrittenCase cases[] = {
        {"{enabled: false}", R"({"enabled":false,"sources":[]})"},
        {"{enabled: true, sources: ~}", R"({"enabled":true,"sources":[]})"},
        {"{enabled: true, sources: [{id: s1, url: 'http://x/y'}]}",
         R"({"enabled":true,"sources":[{"id":"s1","url":"http://x/y","interval_ms":10000}]})"},
    };
    expect_written<HttpAdapterConfig>(cases);
    const ErrorCase errors[] = {
        {"{sources: [{id: s1, url: u}]}", "missing field `enabled`"},
        {"{}", "missing field `enabled`"},
        // Null stands for an empty mapping, which lacks `enabled` too.
        {"~", "missing field `enabled`"},
        {"{enabled: false, sources: [{id: s1}]}", "sources[0]: missing field `url`"},
    };
    expect_errors<HttpAdapterConfig>(errors);
}

TEST(HttpSource, ReadsEveryKey) {
    const auto s = yaml_value<HttpSource>(
        "{id: s1, name: Press, url: 'http://h/api', interval_ms: 18446744073709551615, method: post,"
        " headers: {X-B: '2', Accept: application/json}, body: '{}', schedule: '*/5 * * * *'}");
    // The largest 64-bit value survives, so the number is not read through a signed or floating
    // type.
    EXPECT_EQ(s.interval_ms, UINT64_MAX);
    EXPECT_EQ(s.method, "post");  // kept as written; upper-cased where the request is made
    ASSERT_TRUE(s.headers.has_value());
    // The headers are a std::map, so they come out sorted by name: Accept before X-B, the reverse
    // of the input.
    EXPECT_EQ(core::write_json_text(*s.headers), R"({"Accept":"application/json","X-B":"2"})");
    EXPECT_EQ(core::write_json_text(s),
              R"({"id":"s1","name":"Press","url":"http://h/api","interval_ms":18446744073709551615,"method":"post",)"
              R"("headers":{"Accept":"application/json","X-B":"2"},"body":"{}","schedule":"*/5 * * * *"})");
}

TEST(HttpSource, NullsAndErrors) {
    // A null optional reads as absent and is not written, while an empty headers map is kept as
    // {}. In the positional form, null in second place skips the name, and members after the end
    // of the list take their defaults.
    const WrittenCase nulls[] = {
        {"{id: s1, url: u, method: ~, headers: ~, body: ~, schedule: ~, name: ~}",
         R"({"id":"s1","url":"u","interval_ms":10000})"},
        {"{id: s1, url: u, headers: {}}", R"({"id":"s1","url":"u","interval_ms":10000,"headers":{}})"},
        {"[s1, ~, u]", R"({"id":"s1","url":"u","interval_ms":10000})"},
    };
    expect_written<HttpSource>(nulls);
    // Scalars are not converted: a number or boolean is refused where text is expected, and quoted
    // digits are refused for interval_ms. A null header value is refused too, although headers
    // itself may be null.
    const ErrorCase cases[] = {
        {"{id: s1, url: u, headers: {X-Count: 5}}", "headers.X-Count: invalid type: integer `5`, expected a string"},
        {"{id: s1, url: u, headers: {X-On: true}}", "headers.X-On: invalid type: boolean `true`, expected a string"},
        {"{id: s1, url: u, headers: {X-A: ~}}", "headers.X-A: invalid type: null, expected a string"},
        {"{id: s1, url: u, headers: [a]}", "headers: invalid type: sequence, expected a map"},
        {"{id: s1, url: u, interval_ms: 1.5}", "interval_ms: invalid type: floating point `1.5`, expected u64"},
        {"{id: s1, url: u, interval_ms: '1000'}", "interval_ms: invalid type: string \"1000\", expected u64"},
        {"{id: s1, url: u, body: 5}", "body: invalid type: integer `5`, expected a string"},
        {"{url: u}", "missing field `id`"},
        // Positionally the url is the third member.
        {"[s1]", "invalid length 2, expected struct HttpSource with 8 elements"},
        {"{name: n}", "missing field `id`"},
        {"{id: s1}", "missing field `url`"},
    };
    expect_errors<HttpSource>(cases);
}

// Sources added at run time arrive as JSON and read through the same
// declaration: the same keys, defaults and refusals.
TEST(HttpSource, JsonTwin) {
    // The unknown key extra is ignored, and a null headers is dropped as in YAML.
    auto s = core::read_json_text<HttpSource>(R"({"id":"s1","url":"u","headers":null,"extra":[1]})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(core::write_json_text(*s), R"({"id":"s1","url":"u","interval_ms":10000})");

    struct Case {
        std::string_view json;
        std::string_view message;
    };
    // Columns count from 1 and point at the last character read: 11 is the closing brace, 38 the
    // closing quote of "5", and 25 the closing quote of the second id key.
    const Case cases[] = {
        {R"({"id":"s1"})", "missing field `url` at line 1 column 11"},
        {R"({"id":"s1","url":"u","interval_ms":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 38"},
        {R"({"id":"s1","url":"u","id":"s2"})", "duplicate field `id` at line 1 column 25"},
    };
    for (const auto& c : cases) {
        auto r = core::read_json_text<HttpSource>(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.message) << c.json;
    }
}

}  // namespace
}  // namespace kelm::sources::http
