/*
 * Pins how a mock service definition is read from JSON, validated, written back and checked as
 * part of a named map. Definitions are built as JSON values and go through MockService::from_value
 * first, since validate works on the typed service that reading yields. The two stages refuse
 * different things: reading looks at member names, JSON types and number ranges of the fields,
 * while validation looks at what the values mean. Expected messages are mostly compared in full,
 * so a change of wording or of check order shows up here. The tests share no state beyond two
 * small helpers.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "mock/mock_service.hpp"

namespace kelm::mock {
namespace {

using nlohmann::json;

// The explicit json::array keeps the single endpoint inside a list; a plain brace list could be
// taken for an object or a pair by nlohmann's initializer rules.
json one_endpoint(json endpoint) { return json{{"endpoints", json::array({std::move(endpoint)})}}; }

// Runs both stages and folds the outcome into one string: empty when the definition passes, the
// bare message when validation fails, and a "read: " prefix when reading already failed. The
// prefix keeps a definition that was refused too early from matching a validation message by
// accident.
std::string validate_message(const json& definition) {
    auto service = MockService::from_value(definition);
    if (!service) return "read: " + service.error().with_path();
    auto ok = service->validate();
    return ok ? std::string() : ok.error().message;
}

// Every definition here must survive reading, because the expected texts carry no "read: " prefix.
// Validation stops at the first failing check, so each row has to be sound in regard to the checks
// that come before the one it aims at.
TEST(MockServiceChecks, EachCheckInTableOrder) {
    const json ok_response = {{"status", 200}};
    struct Case {
        const char* what;
        json definition;
        std::string message;
    };
    // The label in brackets shows the method and path as written, while the reason shows the
    // trimmed method: " CONNECT " gives "( CONNECT  /x)" with its blanks, yet 'CONNECT' in the
    // reason. A set name replaces both, as in "(pay)". Endpoints count from 1, and an empty
    // endpoint list has no endpoint to point at, so its message has no prefix. The row with path
    // "x" and method TRACE also lacks a response, but only the path is reported, which fixes the
    // order of the checks.
    const std::vector<Case> cases = {
        {"no endpoints", json{{"endpoints", json::array()}}, "a mock service needs at least one endpoint"},
        {"path without slash", one_endpoint({{"path", "orders"}, {"response", ok_response}}),
         "endpoint #1 (* orders): `path` must start with '/'"},
        {"empty path", one_endpoint({{"path", ""}, {"response", ok_response}}),
         "endpoint #1 (* ): `path` must start with '/'"},
        {"star inside", one_endpoint({{"path", "/a/*/b"}, {"response", ok_response}}),
         "endpoint #1 (* /a/*/b): `*` is only allowed as the last path segment"},
        {"double star", one_endpoint({{"path", "/**"}, {"response", ok_response}}),
         "endpoint #1 (* /**): `*` is only allowed as the last path segment"},
        {"unknown method", one_endpoint({{"method", " CONNECT "}, {"path", "/x"}, {"response", ok_response}}),
         "endpoint #1 ( CONNECT  /x): unknown method 'CONNECT' (GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS or *)"},
        {"empty method", one_endpoint({{"method", ""}, {"path", "/x"}, {"response", ok_response}}),
         "endpoint #1 ( /x): unknown method '' (GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS or *)"},
        {"star and more", one_endpoint({{"method", "*x"}, {"path", "/x"}, {"response", ok_response}}),
         "endpoint #1 (*x /x): unknown method '*x' (GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS or *)"},
        {"both responses",
         one_endpoint({{"path", "/x"}, {"response", ok_response}, {"responses", json::array({ok_response})}}),
         "endpoint #1 (* /x): set `response` or `responses`, not both"},
        {"no response", one_endpoint({{"path", "/x"}, {"responses", json::array()}}),
         "endpoint #1 (* /x): needs a `response` (or a `responses` list)"},
        {"status 99", one_endpoint({{"name", "pay"}, {"path", "/x"}, {"response", {{"status", 99}}}}),
         "endpoint #1 (pay): response status 99 is not an HTTP status"},
        {"status 600 in list",
         one_endpoint({{"path", "/x"}, {"responses", json::array({ok_response, {{"status", 600}}})}}),
         "endpoint #1 (* /x): response status 600 is not an HTTP status"},
        {"delay", one_endpoint({{"path", "/x"}, {"response", {{"delay_ms", 120001}}}}),
         "endpoint #1 (* /x): `delay_ms` is at most 120000"},
        {"header name", one_endpoint({{"path", "/x"}, {"response", {{"headers", {{"X-Trace Id", "1"}}}}}}),
         "endpoint #1 (* /x): bad response header name 'X-Trace Id'"},
        {"fault needs trigger", one_endpoint({{"path", "/x"}, {"response", ok_response}, {"fault", {{"kind", "empty"}}}}),
         "endpoint #1 (* /x): `fault` needs `every` (every n-th call) or `probability`"},
        {"every 0",
         one_endpoint({{"path", "/x"}, {"response", ok_response}, {"fault", {{"kind", "empty"}, {"every", 0}}}}),
         "endpoint #1 (* /x): `fault.every` must be at least 1"},
        {"probability 0",
         one_endpoint({{"path", "/x"}, {"response", ok_response}, {"fault", {{"kind", "empty"}, {"probability", 0}}}}),
         "endpoint #1 (* /x): `fault.probability` must be in (0, 1]"},
        {"probability 1.5",
         one_endpoint(
             {{"path", "/x"}, {"response", ok_response}, {"fault", {{"kind", "empty"}, {"probability", 1.5}}}}),
         "endpoint #1 (* /x): `fault.probability` must be in (0, 1]"},
        {"fault status 399",
         one_endpoint({{"path", "/x"},
                       {"response", ok_response},
                       {"fault", {{"kind", "status"}, {"every", 1}, {"status", 399}}}}),
         "endpoint #1 (* /x): `fault.status` must be 400-599"},
        {"fault status 600",
         one_endpoint({{"path", "/x"},
                       {"response", ok_response},
                       {"fault", {{"kind", "status"}, {"every", 1}, {"status", 600}}}}),
         "endpoint #1 (* /x): `fault.status` must be 400-599"},
        {"fault delay",
         one_endpoint({{"path", "/x"},
                       {"response", ok_response},
                       {"fault", {{"kind", "timeout"}, {"every", 1}, {"delay_ms", 120001}}}}),
         "endpoint #1 (* /x): `fault.delay_ms` is at most 120000"},
        {"two faults, first in table order wins", one_endpoint({{"method", "TRACE"}, {"path", "x"}}),
         "endpoint #1 (TRACE x): `path` must start with '/'"},
        {"later faulty endpoint is not reached",
         json{{"endpoints", json::array({{{"path", "/ok"}, {"response", ok_response}},
                                         {{"name", "second"}, {"path", "/b"}},
                                         {{"path", "third"}}})}},
         "endpoint #2 (second): needs a `response` (or a `responses` list)"},
    };
    // The row's short title is printed on failure, since the table shares one assertion and its
    // line number would not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(validate_message(c.definition), c.message) << c.what;
}

// An unclosed group, a back reference and a lookahead must all fail when the definition is
// validated, not when a request arrives. The last two are accepted by backtracking regex engines,
// so this test would notice a switch to such an engine.
TEST(MockServiceChecks, RegexIsCompiledAndBackReferencesAreRefused) {
    for (const char* pattern : {"(", R"((a)\1)", "(?=a)"}) {
        const auto msg = validate_message(
            one_endpoint({{"path", "/x"}, {"response", json::object()}, {"body", {{"regex", pattern}}}}));
        // Only the prefix is fixed, because the rest is the detail of why the pattern was refused.
        EXPECT_TRUE(msg.starts_with("endpoint #1 (* /x): body.regex: ")) << pattern << ": " << msg;
        // Being longer than the prefix proves that some reason follows it, without tying the test
        // to its wording.
        EXPECT_GT(msg.size(), std::string("endpoint #1 (* /x): body.regex: ").size()) << pattern;
    }
    // The counterpart: an ordinary anchored pattern passes, so the refusals above are not caused
    // by the body matcher as such.
    EXPECT_EQ(validate_message(
                  one_endpoint({{"path", "/x"}, {"response", json::object()}, {"body", {{"regex", "^a+b$"}}}})),
              "");
}

// Values right at the edge of what is accepted: status 100 and 599, a delay of exactly 120000, and
// probability 1, written as a JSON integer. The star may follow other text in the last segment, as
// in "/files*", and methods are accepted with blanks around them and in any case. An empty
// `responses` list beside a `response` counts as not set, header names that differ only in case
// are both kept, and a fault may have `every` and `probability` together. A status fault needs no
// status of its own.
TEST(MockServiceChecks, SoundDefinitionsPass) {
    const std::vector<json> sound = {
        one_endpoint({{"path", "/a/*"}, {"response", json::object()}}),
        one_endpoint({{"path", "/*"}, {"method", " get "}, {"response", json::object()}}),
        one_endpoint({{"path", "/files*"}, {"method", "Post"}, {"response", {{"status", 100}}}}),
        one_endpoint({{"path", "/x"}, {"response", {{"status", 599}, {"delay_ms", 120000}}}}),
        one_endpoint({{"path", "/x"}, {"response", json::object()}, {"responses", json::array()}}),
        one_endpoint({{"path", "/x"}, {"response", {{"headers", {{"X-Trace-Id", "1"}, {"x-trace-id", "2"}}}}}}),
        one_endpoint({{"path", "/x"},
                      {"response", json::object()},
                      {"fault", {{"kind", "status"}, {"every", 2}, {"probability", 1}, {"delay_ms", 120000}}}}),
    };
    // The whole definition is dumped on failure, as these rows have no title.
    for (const auto& d : sound) EXPECT_EQ(validate_message(d), "") << d.dump();
}

// These fail in from_value, before validate is called. Status 70000 does not fit the 16-bit field
// and is refused here, whereas 99 and 600 fit and are left to validation. Enum words are
// case-sensitive, so "Last" is unknown. Null is refused for members that are not optional, even
// when they have a default such as `method` or `public`.
TEST(MockServiceRead, RefusesUnknownMembersWrongTypesAndRefusedNulls) {
    const std::vector<json> refused = {
        json{{"endpoints", json::array()}, {"extra", 1}},
        one_endpoint({{"path", "/x"}, {"verb", "GET"}}),
        one_endpoint({{"path", "/x"}, {"response", {{"status", 70000}}}}),
        one_endpoint({{"path", "/x"}, {"response", {{"status", 200.5}}}}),
        one_endpoint({{"path", "/x"}, {"response", {{"delay_ms", -1}}}}),
        one_endpoint({{"path", "/x"}, {"sequence", "Last"}}),
        one_endpoint({{"path", "/x"}, {"fault", {{"kind", "slow"}}}}),
        one_endpoint({{"path", "/x"}, {"fault", {{"every", 1}}}}),
        one_endpoint({{"path", "/x"}, {"query", {{"a", 1}}}}),
        one_endpoint({{"method", nullptr}, {"path", "/x"}}),
        one_endpoint({{"path", nullptr}}),
        one_endpoint({{"path", "/x"}, {"responses", nullptr}}),
        json{{"endpoints", json::array()}, {"public", nullptr}},
        json{{"endpoints", json::array()}, {"description", nullptr}},
        json{{"endpoints", nullptr}},
        json::object(),
    };
    // Missing responses and empty endpoint lists in these rows do not cause the refusal; reading
    // lets both through and validation reports them. Each row therefore fails on the member it was
    // built around.
    for (const auto& d : refused) EXPECT_FALSE(MockService::from_value(d)) << d.dump();

    // For optional members null means the same as leaving the member out. This holds for the
    // response's `body` too, so a definition cannot ask for a JSON null body by writing null
    // there.
    auto nulls_absent = MockService::from_value(one_endpoint({{"name", nullptr},
                                                              {"path", "/x"},
                                                              {"body", nullptr},
                                                              {"response", {{"body", nullptr}}},
                                                              {"fault", nullptr}}));
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(nulls_absent) << nulls_absent.error().message;
    const auto& e = nulls_absent->endpoints.at(0);
    EXPECT_FALSE(e.name);
    EXPECT_FALSE(e.body);
    EXPECT_FALSE(e.fault);
    EXPECT_FALSE(e.response->body);
}

// The written text is compared exactly for a minimal service, and by a round trip for a full one.
TEST(MockServiceWrite, WrittenFormReadsBack) {
    auto bare = MockService::from_value(one_endpoint({{"path", "/x"}, {"response", json::object()}}));
    ASSERT_TRUE(bare);
    // Members come in the order of the field lists, not sorted: `public` precedes `endpoints`.
    // Defaults such as method "*", status 200 and delay 0 are written out, while the empty
    // description, query, headers and `responses` are skipped, as are unset optional members.
    EXPECT_EQ(core::write_json_text(*bare),
              R"({"public":false,"endpoints":[{"method":"*","path":"/x","response":{"status":200,"delay_ms":0},)"
              R"("sequence":"last"}]})");

    // A response with neither headers, body nor content type: status and delay only.
    std::string response_text;
    core::JsonWriter w(response_text);
    MockResponse{}.serialize_json(w);
    EXPECT_EQ(response_text, R"({"status":200,"delay_ms":0})");

    // Sets every member except `response`, which may not stand beside `responses`, and picks
    // values that differ from the defaults. A member lost in writing would come back as its
    // default and break the final comparison.
    const json full = {
        {"description", "ERP"},
        {"public", true},
        {"endpoints", json::array({{{"name", "pay"},
                                    {"method", "POST"},
                                    {"path", "/pay/{id}"},
                                    {"query", {{"b", "2"}, {"a", "1"}}},
                                    {"headers", {{"x-key", "*"}}},
                                    {"body", {{"json", {{"n", 1}}}, {"contains", "x"}, {"regex", "a+"}}},
                                    {"responses", json::array({{{"status", 201},
                                                                {"headers", {{"X-A", "1"}}},
                                                                {"body", "JE-${call}"},
                                                                {"content_type", "text/plain"},
                                                                {"delay_ms", 5}}})},
                                    {"sequence", "cycle"},
                                    {"fault", {{"kind", "malformed"},
                                               {"status", 503},
                                               {"every", 2},
                                               {"probability", 0.5},
                                               {"delay_ms", 10}}}}})}};
    auto read = MockService::from_value(full);
    ASSERT_TRUE(read) << read.error().message;
    const auto text = core::write_json_text(*read);
    // The query is given as b, a and written as a, b, because it is held in a sorted map.
    EXPECT_EQ(text.find(R"("a":"1","b":"2")") != std::string::npos, true) << text;
    // A missing description fails as well, since find then returns npos, the largest value there
    // is.
    EXPECT_LT(text.find("\"description\""), text.find("\"public\""));
    auto parsed = core::parse_json_text(text);
    ASSERT_TRUE(parsed);
    auto again = MockService::from_value(*parsed);
    ASSERT_TRUE(again);
    // Compares the typed services member by member instead of their texts, so nested responses,
    // body matcher and fault all take part.
    EXPECT_EQ(*again, *read);
}

// A dot may stand inside or at the end of a name but not at its start, while a dash or underscore
// may lead. The length limit is tried on both sides, with 64 and 65 letters.
TEST(MockServiceNames, Rule) {
    const std::string s64(64, 'a');
    for (const std::string& ok : std::vector<std::string>{"a.b", "-x", "_x", "x.", s64})
        EXPECT_TRUE(is_valid_mock_service_name(ok)) << ok;
    for (const std::string& bad : {std::string(".x"), std::string(), s64 + "a", std::string("a b")})
        EXPECT_FALSE(is_valid_mock_service_name(bad)) << bad;
}

// Covers the map-level check: one faulty service fails the whole object, and the messages of all
// faulty services are collected instead of stopping at the first.
TEST(CheckMockServices, WholeObjectFailsWithMessagesInNameOrder) {
    const json sound = one_endpoint({{"path", "/x"}, {"response", json::object()}});
    // An object without services is valid and gives an empty map, unlike a service without
    // endpoints.
    auto empty = check_mock_services(json::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A value that is not an object gives exactly one message, null included; it is not treated as
    // an empty map.
    for (const json& not_object : {json::array(), json("x"), json(nullptr)}) {
        auto r = check_mock_services(not_object);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::vector<std::string>{"`mocks` must be an object of `{ name: { endpoints: [...] } }`"});
    }

    // Four services give three messages: the sound "c" adds none, but does not save the result
    // either. The '.' sorts before letters, so ".x" comes first although it is given last. Its
    // value 42 is not a service either, yet only the name is reported, so there is one message for
    // each faulty entry.
    auto r = check_mock_services(
        json{{"b", {{"endpoints", json::array()}}}, {"a", {{"bogus", 1}}}, {"c", sound}, {".x", 42}});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 3u);
    EXPECT_EQ(r.error()[0], "mock service name '.x' must be 1-64 letters, digits, '-', '_' or '.'");
    EXPECT_TRUE(r.error()[1].starts_with("mock service 'a': ")) << r.error()[1];
    // Service "a" also lacks `endpoints`; the message must name the unknown member, with the rest
    // of its wording left open.
    EXPECT_NE(r.error()[1].find("bogus"), std::string::npos) << r.error()[1];
    EXPECT_EQ(r.error()[2], "mock service 'b': a mock service needs at least one endpoint");

    auto good = check_mock_services(json{{"z", sound}, {"c", sound}});
    ASSERT_TRUE(good);
    // The result is ordered by name, so "c" comes first although "z" was given first.
    EXPECT_EQ(good->begin()->first, "c");
}

}  // namespace
}  // namespace kelm::mock
