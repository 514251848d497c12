// The published OpenAPI document of a running service holding every kind of
// hook, ingest keys, published apps and mock services: the standard
// validators accept what it serves, no configured secret shows in it, each
// change shows in the next document, and a webhook call signed exactly as
// the document's scheme describes reaches its flow.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "sources/webhook/webhook_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::sources::webhook::test_support::openssl_hmac_hex;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// The three secrets differ from each other and from everything else in the flow, so finding one in
// the document can only mean that it leaked. The flow names them only as `${KELM_TEST_...}`
// variables.
constexpr const char* kHookSecret = "orders-hook-s3cret-A1";
constexpr const char* kDokuSecret = "doku-hook-s3cret-B2";
constexpr const char* kGlobaltixSecret = "gtx-hook-s3cret-C3";

// One source for each form of hook and ingest key: three webhooks with different signature
// schemes, a wildcard key, an exact key, an app action and a source in a disabled flow.
// `orders_hook`, `plc` and `desk_go` lead to `check`, which holds their records to the schema
// `ticket.sold`.
const char* const kRichFlow = R"({
  "flows":[{"id":"shop","name":"Shop"},{"id":"off","name":"Off","disabled":true}],
  "nodes":[
    {"id":"orders_hook","type":"source","flow":"shop","match":"webhook:orders","webhook":{"signature":{
       "scheme":"hmac_sha256","header":"X-Signature","prefix":"sha256=","timestamp_header":"X-Timestamp",
       "tolerance_secs":300,"secret":"${KELM_TEST_HOOK_SECRET}"},"allow_ips":["127.0.0.1"]}},
    {"id":"doku_hook","type":"source","flow":"shop","match":"webhook:doku","webhook":{"signature":{
       "scheme":"doku","client_id":"MCH-0001","secret":"${KELM_TEST_DOKU_SECRET}"},"respond":"on_receipt"}},
    {"id":"gtx_hook","type":"source","flow":"shop","match":"webhook:gtx","webhook":{"signature":{
       "scheme":"globaltix","secret":"${KELM_TEST_GTX_SECRET}","tolerance_secs":600},"max_body_bytes":65536}},
    {"id":"plc","type":"source","flow":"shop","match":"ridozud:*"},
    {"id":"line","type":"source","flow":"shop","match":"line-1:m.01"},
    {"id":"desk_go","type":"source","flow":"shop","match":"app:desk/decide"},
    {"id":"idle","type":"source","flow":"off","match":"idle:*"},
    {"id":"check","type":"validate","flow":"shop","schema":"ticket.sold"}],
  "edges":[{"id":"e1","from":"orders_hook","to":"check"},{"id":"e2","from":"plc","to":"check"},
           {"id":"e3","from":"desk_go","to":"check"}]})";

// An app with one action of each type used here. Its `decide` action meets the flow above at the
// source `app:desk/decide`, and its two parameters write the placeholder once without and once
// with inner spaces.
json rich_desk_app() {
    return json::parse(R"({"id":"desk","title":"Desk",
      "collections":{"tasks":{"schema":{"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"tasks",
        "type":"object","properties":{"title":{"type":"string"}}}}},
      "sources":{"open":{"type":"collection","collection":"tasks"}},
      "actions":{
        "add":{"type":"collection_create","collection":"tasks","label":"Add a task"},
        "edit":{"type":"collection_update","collection":"tasks"},
        "drop":{"type":"collection_delete","collection":"tasks"},
        "decide":{"type":"flow","flow":"decide","params":{"amount":"${input.amount}","who":"${ input.customer.name }"}},
        "both":{"type":"sequence","steps":["add","decide"]}},
      "pages":[{"id":"home","title":"Home","components":[]}]})");
}

// The position in this list ends the operation ids, counted from 0: the DELETE is third and
// becomes `mock_erp_delete_2`. GET and DELETE name the same path parameter `id` and `oid`; OpenAPI
// regards such paths as one, so both are expected under `/orders/{id}`. `/a{b}c` holds braces that
// are no parameter and have to be escaped.
const char* const kRichMocks = R"({"endpoints":[
    {"name":"Create journal entry","method":"POST","path":"/journal","sequence":"cycle",
     "responses":[{"status":201,"body":{"id":"je-1"}},{"status":409,"body":"taken","delay_ms":250},
                  {"status":201,"body":{"id":"je-2"}}]},
    {"method":"GET","path":"/orders/{id}","query":{"expand":"*","view":"full"},
     "response":{"status":200,"body":"<order/>","content_type":"application/xml"},"fault":{"kind":"status","status":502,"every":3}},
    {"method":"DELETE","path":"/orders/{oid}","response":{"status":404},"fault":{"kind":"timeout","every":2}},
    {"method":"*","path":"/files/*","response":{"status":200,"body":"file"},"fault":{"kind":"empty","every":5}},
    {"method":"GET","path":"/a{b}c","response":{"status":200},"fault":{"kind":"malformed","every":4}}]})";

class PublishedDocument : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        // Null without a blank line, a discarded value for a body that is not JSON.
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // The three digits after the 9 characters of "HTTP/1.1 "; 0 for an answer too short to hold
    // them.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    // With the fixture's bearer token. The webhook call at the end uses `request` directly, so
    // that its signature is all it brings.
    std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
        return request(method, path, bearer(), body);
    }
    void expect_ok(const std::string& method, const std::string& path, const std::string& body = "") {
        const std::string answer = send(method, path, body);
        EXPECT_EQ(status_of(answer), 200) << method << " " << path << ": " << answer;
    }
    // The body as served, not parsed: the search for secrets and the validators need the exact
    // text.
    std::string document_text(const std::string& path = "/api/openapi/published") {
        const std::string answer = send("GET", path);
        EXPECT_EQ(status_of(answer), 200) << answer;
        return answer.substr(answer.find("\r\n\r\n") + 4);
    }
    // Fetches the document anew on each call, so a check right after a change sees whether that
    // change is already in.
    json paths() { return json::parse(document_text())["paths"]; }
    fs::path write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is handed on.
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    // Runs the validator script and returns its status. 77 stands for validators that are not
    // installed and is left to the caller; any other status but 0 is recorded as a failure with
    // the script's output.
    int validate(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kelm::core::test_support::peer_script("apidoc.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto [status, text] = kelm::core::test_support::run_script(argv);
        if (status != 0 && status != 77) ADD_FAILURE() << text;
        return status;
    }
};

// Deploys a flow, an app and mock services one after the other, checking the document around the
// changes. The finished document is then examined as a whole, given to the validators and finally
// used as the instructions for a signed call.
TEST_F(PublishedDocument, RichInstanceIsValidSecretFreeAndFollowsEveryChange) {
    // The secrets reach the service only through its environment, where the flow's `${...}`
    // references are resolved.
    start({write_config().string()}, {{"KELM_TEST_HOOK_SECRET", kHookSecret},
                                      {"KELM_TEST_DOKU_SECRET", kDokuSecret},
                                      {"KELM_TEST_GTX_SECRET", kGlobaltixSecret}});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    // Each change shows in the very next document.
    EXPECT_FALSE(paths().contains("/api/hooks/orders"));
    // The doubled braces are fmt's escape; the flow is an argument, so its own braces are left as
    // they are.
    const std::string deployed = send("PUT", "/api/flow", fmt::format(R"({{"flow":{}}})", kRichFlow));
    ASSERT_EQ(status_of(deployed), 200) << deployed;
    EXPECT_TRUE(paths().contains("/api/hooks/orders"));

    // Saving the app is not enough to describe it: the action may appear only after the publish
    // call.
    expect_ok("PUT", "/api/apps/desk", rich_desk_app().dump());
    EXPECT_FALSE(paths().contains("/api/apps/desk/actions/add"));
    expect_ok("POST", "/api/apps/desk/publish");
    EXPECT_TRUE(paths().contains("/api/apps/desk/actions/add"));
    // Publishes the other apps the instance already has, which the check for `line-board` further
    // down depends on. `desk` is skipped as it is published already.
    const json listed = body_of(send("GET", "/api/apps"));
    for (const json& app : listed["apps"])
        if (app.value("id", "") != "desk") expect_ok("POST", fmt::format("/api/apps/{}/publish", app["id"].get<std::string>()));

    // Mock services have no publish step; saving one is enough to bring it into the document.
    expect_ok("PUT", "/api/mocks/erp", kRichMocks);
    EXPECT_TRUE(paths().contains("/mock/erp/journal"));
    expect_ok("PUT", "/api/mocks/status-page", R"({"public":true,"endpoints":[{"method":"GET","path":"/",
        "response":{"status":200,"body":{"up":true}}}]})");

    const std::string openapi = document_text();
    const json doc = json::parse(openapi);
    // Shows how keys become paths and ids. `ridozud:*` turns into `/api/ingest/ridozud/{id}` and
    // `ingest_ridozud_any`; in `line-1:m.01` the dash and the dot become underscores, giving
    // `ingest_line_1_m_01`. A trailing `*` in a mock path becomes `{rest}`, its method `*` also
    // covers `patch`, and the mock path `/` adds no slash.
    const struct {
        const char* path;
        const char* method;
        const char* operation_id;
    } expected[] = {
        {"/api/hooks/orders", "post", "hook_orders"},
        {"/api/hooks/doku", "post", "hook_doku"},
        {"/api/hooks/gtx", "post", "hook_gtx"},
        {"/api/ingest/ridozud/{id}", "post", "ingest_ridozud_any"},
        {"/api/ingest/line-1/m.01", "post", "ingest_line_1_m_01"},
        {"/api/apps/desk/actions/decide", "post", "app_desk_action_decide"},
        {"/api/apps/desk/data/open", "post", "app_desk_data_open"},
        {"/mock/erp/orders/{id}", "delete", "mock_erp_delete_2"},
        {"/mock/erp/files/{rest}", "patch", "mock_erp_patch_3"},
        {"/mock/erp/a%7Bb%7Dc", "get", "mock_erp_get_4"},
        {"/mock/status-page", "get", "mock_status_page_get_0"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(doc["paths"][e.path][e.method]["operationId"], e.operation_id) << e.path << " " << e.method;
    EXPECT_FALSE(doc["paths"].contains("/api/ingest/idle/{id}")) << "a disabled flow gives nothing";
    // The action starts the flow at `desk_go`, whose edge leads to `check`; the schema named there
    // is what the document must refer to.
    const json& decide = doc["paths"]["/api/apps/desk/actions/decide"]["post"];
    EXPECT_EQ(decide["x-flow-record-schema"], json::parse(R"({"$ref":"#/components/schemas/ticket.sold"})"));
    bool example_app = false;
    for (const auto& [path, item] : doc["paths"].items())
        example_app = example_app || path.starts_with("/api/apps/line-board/");
    EXPECT_TRUE(example_app) << "the seeded example apps are described once published";

    // Searched in the raw text, so a secret is found wherever it stands, in a description or an
    // example as well.
    for (const char* secret : {kHookSecret, kDokuSecret, kGlobaltixSecret})
        EXPECT_EQ(openapi.find(secret), std::string::npos) << secret;

    const std::string yaml = document_text("/api/openapi/published.yaml");
    // The JSON and the YAML form go through the same run.
    const int status = validate({"openapi", write("openapi.json", openapi).string(), write("openapi.yaml", yaml).string()});
    // Ends the test here, so without the validators the signed call below is not made; the checks
    // above have run by then.
    if (status == 77) GTEST_SKIP() << "the validators are not installed (scripts/install-deps.sh)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(validate({"asyncapi", write("asyncapi.json", document_text("/api/events/asyncapi")).string()}), 0);

    // Signed as the scheme says: `{timestamp}.{raw body}`, hex, with the prefix.
    const json& scheme = doc["components"]["securitySchemes"]["hook_orders"];
    ASSERT_NE(scheme["description"].get<std::string>().find("over `{timestamp}.{raw body}`"), std::string::npos);
    ASSERT_NE(scheme["description"].get<std::string>().find("hex encoded, prefixed with `sha256=`"), std::string::npos);
    const std::string timestamp_header = doc["paths"]["/api/hooks/orders"]["post"]["parameters"][0]["name"];
    // The signature covers the exact bytes, line breaks and indentation included, so this same
    // string has to be both signed and sent. The record is meant to satisfy `ticket.sold`; its
    // total agrees with its line, 2 times 350000 being 700000.
    const std::string body = R"({"order_id":"ORD-1","outlet_code":"GATE-01","sold_at":"2026-03-02T09:31:12Z",
        "channel":"counter","lines":[{"sku":"TKT-ADULT","quantity":2,"unit_price":350000}],"total_amount":700000,
        "currency":"IDR"})";
    // Seconds of the current time, because the hook accepts a tolerance of 300 seconds; a fixed
    // value would fall outside it.
    const std::string timestamp = std::to_string(std::time(nullptr));
    const std::string signature = openssl_hmac_hex(kHookSecret, timestamp + "." + body);
    // No bearer token is sent. The hook's `allow_ips` also has to contain the address the test
    // calls from, 127.0.0.1.
    const std::string answer = request(
        "POST", "/api/hooks/orders",
        fmt::format("{}: sha256={}\r\n{}: {}\r\n", scheme["name"].get<std::string>(), signature, timestamp_header, timestamp),
        body);
    EXPECT_EQ(status_of(answer), 200) << answer;
    // The status alone would not tell that the flow had run; the result `done` does.
    EXPECT_EQ(body_of(answer).value("result", ""), "done") << "the record went through the flow: " << answer;
}

}  // namespace
