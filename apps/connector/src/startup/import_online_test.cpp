// The online deploy against a stand-in for the answers a real instance does
// not give (a 201 to the flow, a redirect, odd versions, long non-JSON
// bodies, a stale flow): what is sent, in which order, and what is printed.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/import_online.hpp"
#include "test_support/loopback_http_server.hpp"

namespace {

using kelm::net::testing::CannedReply;
using kelm::net::testing::LoopbackHttpServer;
using kelm::net::testing::SeenRequest;
using kelm::startup::import_online;
using nlohmann::json;

// Must not be empty, since an empty token is refused before any request. The text is distinctive
// so that the tests can search the output and the failures for it.
constexpr const char* kToken = "tok-SECRET-1234";

// The columns b and c overlap the a and b that online_target reports, so the merge shows both a
// shared column and one only the target has. The id a1 stands only in the apps document, so a
// search of the request bodies proves that document was not sent; keep it out of the other fields.
kelm::release::versions::Defs layout_defs() {
    kelm::release::versions::Defs defs;
    kelm::release::EventType type;
    type.name = "order.paid";
    type.title = "Order paid";
    type.schema = json{{"type", "object"}};
    defs.catalogue.push_back(type);
    defs.lookups.push_back({.name = "plants",
                            .kind = kelm::release::LookupKind::xref,
                            .description = "Plants",
                            .owner = "Ops",
                            .columns = {"b", "c"}});
    defs.apps = json{{"schema", 1}, {"apps", {{"a1", {{"id", "a1"}}}}}};
    return defs;
}

kelm::pipeline::model::FlowDoc layout_flow() {
    auto doc = kelm::pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
                     {"id":"p","type":"pass","note":"${var:PLANT}"}],
            "edges":[{"id":"e1","from":"src","to":"p"}]})");
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? *doc : kelm::pipeline::model::FlowDoc{};
}

// `failure` holds the whole error chain and is empty on success. run_against fills the fields by
// position and three of them are strings, so a changed order would still compile and swap the
// texts.
struct OnlineRan {
    bool ok = false;
    std::string failure;
    std::string out;
    std::string err;
};

OnlineRan run_against(const std::string& url) {
    std::ostringstream out, err;
    auto done = import_online(url, kToken, layout_defs(), layout_flow(), std::string("Nightly"), "SUMMARY", out, err);
    return {done.has_value(), done ? std::string() : done.error().chain(), out.str(), err.str()};
}

// Answers events and lookups as a target that has the table with a and b;
// the flow with `flow`.
LoopbackHttpServer::Handler online_target(CannedReply flow) {
    // The reply is captured by value because the server calls the handler after this function has
    // returned. The GET check comes first, as the GET and the PUT of a lookup share one path. The
    // column 7 is no string, and the expected merge leaves it out.
    return [flow](const SeenRequest& r) -> CannedReply {
        if (r.method == "GET") return {200, R"({"name":"plants","columns":["a","b",7]})"};
        if (r.target == "/api/flow") return flow;
        return {200, "{}"};
    };
}

TEST(ImportOnline, SendsTypesThenTablesThenTheFlowWithoutSlashesAppsOrVariables) {
    // Three warnings come back but one line is expected: the sink that is not configured and the
    // entry without a message print nothing, and the node id p does not appear in the line for the
    // slow node.
    LoopbackHttpServer server(online_target({200, R"({"version":7,"warnings":[
        {"message":"sink 'x' is not configured on this connector"},{"message":"slow node","node_id":"p"},{"other":1}]})"}));
    // The extra slashes must vanish from the request targets, which would otherwise begin with
    // ////api, yet the closing line repeats the URL as it was given.
    const std::string url = server.url() + "///";
    const OnlineRan ran = run_against(url);
    ASSERT_TRUE(ran.ok) << ran.failure;
    EXPECT_EQ(ran.out, fmt::format("imported (SUMMARY) into {}: version 7\n", url));
    EXPECT_EQ(ran.err, "warning: slow node\n");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The GET has to precede the PUT of the table because the columns sent are built from its
    // answer.
    const std::vector<std::pair<std::string, std::string>> order{{"PUT", "/api/events/order.paid"},
                                                                 {"GET", "/api/lookups/plants"},
                                                                 {"PUT", "/api/lookups/plants"},
                                                                 {"PUT", "/api/flow"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(seen[i].method, order[i].first);
        EXPECT_EQ(seen[i].target, order[i].second);
        EXPECT_EQ(seen[i].headers.at("authorization"), std::string("Bearer ") + kToken);
        // Neither the apps, the variable values nor an actor travel.
        EXPECT_EQ(seen[i].body.find("a1"), std::string::npos) << seen[i].body;
        EXPECT_EQ(seen[i].body.find("actor"), std::string::npos) << seen[i].body;
    }
    EXPECT_EQ(json::parse(seen[0].body).value("title", ""), "Order paid");
    // The layout's columns first, then those only the target has.
    EXPECT_EQ(json::parse(seen[2].body),
              json::parse(R"({"kind":"xref","description":"Plants","owner":"Ops","columns":["b","c","a"]})"));
    const json flow = json::parse(seen[3].body);
    EXPECT_EQ(flow["message"], "Nightly");
    EXPECT_EQ(flow["flow"]["nodes"].size(), 2u);
    EXPECT_EQ(seen[3].headers.at("content-type"), "application/json");
}

// A message of bytes that are not UTF-8 (a folder's Latin-1 name in the
// default message) goes out with U+FFFD for them, after the definitions.
TEST(ImportOnline, AMessageThatIsNotUtf8IsSentWithReplacementCharacters) {
    // A lone E9 opens a UTF-8 sequence that never continues and becomes one U+FFFD, the bytes EF
    // BF BD. The cut F0 9F is a single unfinished sequence, so its two bytes give one replacement,
    // not two. By default nlohmann::json throws when it dumps such bytes, so the replacement has
    // to happen for a body to be built at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Import from /repos/caf\xE9", "Import from /repos/caf\xEF\xBF\xBD"},
        {"r\xE9sum\xE9", "r\xEF\xBF\xBDsum\xEF\xBF\xBD"},
        {"cut \xF0\x9F", "cut \xEF\xBF\xBD"},
        {"plain", "plain"},
    };
    for (const auto& [message, sent] : cases) {
        SCOPED_TRACE(message);
        LoopbackHttpServer server(online_target({200, R"({"version":3})"}));
        std::ostringstream out, err;
        auto done = import_online(server.url(), kToken, layout_defs(), layout_flow(), message, "S", out, err);
        ASSERT_TRUE(done) << done.error().chain();
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(json::parse(seen[3].body)["message"], sent);
    }
}

TEST(ImportOnline, AGetThatFindsNoTableLeavesTheLayoutsColumns) {
    // Both answers offer a column z that must not reach the PUT. The failed GET does not end the
    // import either, not even with a 401: the PUT that follows is still sent and is request 2,
    // counted from 0.
    for (const int status : {404, 401}) {
        LoopbackHttpServer server([status](const SeenRequest& r) -> CannedReply {
            if (r.method == "GET") return {status, R"({"columns":["z"]})"};
            return {200, R"({"version":1})"};
        });
        ASSERT_TRUE(run_against(server.url()).ok) << status;
        EXPECT_EQ(json::parse(server.requests()[2].body)["columns"], json::parse(R"(["b","c"])")) << status;
    }
}

TEST(ImportOnline, TheFlowsAnswerDecidesTheOutcome) {
    const std::string long_text(1000, 'x');
    // The {} takes the environment the target names: prod in one row, and ? when the answer names
    // none. fmt::runtime is needed because this string is not a compile-time constant.
    const std::string protected_message =
        "the target environment '{}' is protected: direct deploys are disabled (promote from another environment or "
        "roll back)";
    // `ok` decides how `failure_or_out` is read: on success it is the end of the closing line
    // after the URL, on failure the entire error text.
    struct Row {
        std::string name;
        CannedReply reply;
        bool ok;
        std::string failure_or_out;
        std::string err;
    };
    // A 200 without a usable version still succeeds: 2.5, -3, an absent member and a body that is
    // no JSON all print version 0. The four entries of the 422 list give four lines: 7 has neither
    // node nor message and leaves a bare "error: ", while the entry for q keeps its node with an
    // empty message.
    const std::vector<Row> rows{
        {"no version", {200, "{}"}, true, "version 0", ""},
        {"fractional", {200, R"({"version":2.5})"}, true, "version 0", ""},
        {"negative", {200, R"({"version":-3})"}, true, "version 0", ""},
        {"not json", {200, "fine"}, true, "version 0", ""},
        {"201 is no success", {201, R"({"version":4})"}, false, R"(PUT /api/flow: HTTP 201: {"version":4})", ""},
        {"error member", {500, R"({"error":"disk full"})"}, false, "PUT /api/flow: HTTP 500: disk full", ""},
        {"long body", {502, long_text}, false, "PUT /api/flow: HTTP 502: " + long_text.substr(0, 300), ""},
        {"403 without the code", {403, R"({"error":"forbidden","code":"other"})"}, false,
         "PUT /api/flow: HTTP 403: forbidden", ""},
        {"protected", {403, R"({"code":"protected_environment","environment":"prod"})"}, false,
         fmt::format(fmt::runtime(protected_message), "prod"), ""},
        {"protected unnamed", {403, R"({"code":"protected_environment"})"}, false,
         fmt::format(fmt::runtime(protected_message), "?"), ""},
        {"stale", {409, R"({"error":"stale"})"}, false, R"(the target flow changed underneath: {"error":"stale"})",
         ""},
        {"stale with a long body", {409, long_text}, false,
         "the target flow changed underneath: " + long_text.substr(0, 300), ""},

        {"refused", {422, R"({"errors":[{"node_id":"p","message":"bad"},{"message":"flow-wide"},7,{"node_id":"q"}]})"},
         false, "the target refused the flow (422); see the errors above",
         "error: node 'p': bad\nerror: flow-wide\nerror: \nerror: node 'q': \n"},
        // The token must never follow a redirect to another address.
        {"redirect", {302, "", {{"Location", "http://127.0.0.1:9/steal"}}}, false, "PUT /api/flow: HTTP 302: ", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LoopbackHttpServer server(online_target(r.reply));
        const OnlineRan ran = run_against(server.url());
        EXPECT_EQ(ran.ok, r.ok);
        if (r.ok)
            EXPECT_EQ(ran.out, fmt::format("imported (SUMMARY) into {}: {}\n", server.url(), r.failure_or_out));
        else
            EXPECT_EQ(ran.failure, r.failure_or_out);
        EXPECT_EQ(ran.err, r.err);
        // Four means the flow was sent once in each row: no status, the redirect included, causes
        // another request to this server.
        EXPECT_EQ(server.requests().size(), 4u);
        EXPECT_EQ((ran.failure + ran.out + ran.err).find(kToken), std::string::npos);
    }

    // An answer too large to hold is not read to its end.
    LoopbackHttpServer huge(online_target({200, std::string(5 << 20, ' ')}));
    const OnlineRan ran = run_against(huge.url());
    EXPECT_FALSE(ran.ok);
    EXPECT_EQ(ran.failure, "PUT " + huge.url() + "/api/flow: the answer is larger than 4194304 bytes");
}

TEST(ImportOnline, ARefusedDefinitionStopsBeforeTheFlow) {
    LoopbackHttpServer server([](const SeenRequest& r) -> CannedReply {
        if (r.target.starts_with("/api/events/")) return {401, R"({"error":"invalid token"})"};
        return {200, "{}"};
    });
    const OnlineRan ran = run_against(server.url());
    EXPECT_EQ(ran.failure, "PUT /api/events/order.paid: HTTP 401: invalid token");
    EXPECT_EQ(server.requests().size(), 1u);

    // The type is accepted and the 404 to the GET tolerated, so the PUT of the table is the third
    // and last request. The GET branch must stand first, or the lookup branch would answer the GET
    // with 400.
    LoopbackHttpServer tables([](const SeenRequest& r) -> CannedReply {
        if (r.method == "GET") return {404, ""};
        if (r.target.starts_with("/api/lookups/")) return {400, "no such kind"};
        return {200, "{}"};
    });
    EXPECT_EQ(run_against(tables.url()).failure, "PUT /api/lookups/plants: HTTP 400: no such kind");
    EXPECT_EQ(tables.requests().size(), 3u);
}

TEST(ImportOnline, TransportFailuresNameTheRequestAndNoToken) {
    std::string url;
    {
        // A server that is destroyed once its URL is taken leaves an address where it no longer
        // listens, so the connection itself fails.
        LoopbackHttpServer gone(online_target({200, "{}"}));
        url = gone.url();
    }
    const OnlineRan ran = run_against(url);
    EXPECT_TRUE(ran.failure.starts_with("PUT " + url + "/api/events/order.paid: ")) << ran.failure;
    EXPECT_EQ(ran.failure.find(kToken), std::string::npos);
    std::ostringstream out, err;
    // The empty token is refused ahead of any connection: the same dead URL would otherwise give
    // the PUT failure checked above.
    EXPECT_EQ(import_online(url, "", layout_defs(), layout_flow(), std::nullopt, "S", out, err).error().message,
              "--url needs --token");
}

TEST(ImportOnline, NamesAreOnePathSegmentEach) {
    // In ../admin the dots stay and only the slash changes, which is enough to keep the name one
    // segment. The percent sign is encoded too, so a name that already looks encoded arrives as it
    // was written. The bytes C3 and A4 are encoded one by one, in upper-case hex.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"order.paid", "order.paid"},
        {"Plant_2-a~", "Plant_2-a~"},
        {"a/b", "a%2Fb"},
        {"x?y#z", "x%3Fy%23z"},
        {"../admin", "..%2Fadmin"},
        {"p c%", "p%20c%25"},
        {"\xc3\xa4", "%C3%A4"},
    };
    for (const auto& [name, segment] : cases) EXPECT_EQ(kelm::startup::path_segment(name), segment) << name;
}

// The client takes an address without a scheme as plain http: such a URL
// is refused before the token goes anywhere.
TEST(ImportOnline, AUrlWithoutAnHttpSchemeIsRefusedBeforeAnyRequest) {
    LoopbackHttpServer target(online_target({200, "{}"}));
    const std::string address = target.url().substr(std::string("http://").size());
    // The first two point at the live server, so a request sent in spite of the scheme would be
    // logged and caught at the end. In the third, the text before the colon must not pass for a
    // scheme.
    for (const std::string& url : {address, "ftp://" + address, std::string("loom.example:8080")}) {
        std::ostringstream out, err;
        const auto ran = import_online(url, kToken, layout_defs(), layout_flow(), std::nullopt, "S", out, err);
        ASSERT_FALSE(ran) << url;
        EXPECT_EQ(ran.error().message, "--url must be an http:// or https:// URL, got '" + url + "'");
    }
    EXPECT_TRUE(target.requests().empty());
}

TEST(ImportOnline, PlainHttpToAnotherMachineIsWarnedAbout) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://loom.example/", std::nullopt},
        {"http://127.0.0.1:8080", std::nullopt},
        {"http://localhost/", std::nullopt},
        {"http://[::1]:9/", std::nullopt},
        {"http://loom.example:8080/api", "loom.example"},
        {"HTTP://user@10.0.0.5/", "10.0.0.5"},
        {"http://[fd00::1]:80", "[fd00::1]"},
        // Forms the client takes as plain http too.
        {"http:/loom.example/", "loom.example"},
        {"HTTP:/10.0.0.5:80", "10.0.0.5"},
    };
    for (const auto& [url, host] : cases) {
        const auto warning = kelm::startup::plain_http_warning(url);
        if (!host)
            EXPECT_FALSE(warning) << url;
        else
            EXPECT_EQ(warning.value_or(""), "import: warning: the API token is sent unencrypted to " + *host) << url;
    }
}

}  // namespace
