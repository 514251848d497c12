// The mock services API and the /mock endpoint behind the real HTTP server
// over a real engine: the route and role matrix, the protected environment,
// mocks.json kept equal to the file services under concurrent changes, the
// counters an edit keeps or restarts, flow-defined names, the call log as the
// routes show it, and a delayed call that holds no thread.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/mock.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/json_text_reader.hpp"
#include "core/peer_script_test_support.hpp"
#include "core/text_file.hpp"
#include "mock/mock_registry.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using testing::EngineOverHttp;
using testing::parse;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A definition that does not parse is reported as a non-fatal failure and gives back an empty
// service, so the test runs on to its own checks instead of dereferencing an empty result.
mock::MockService mock_def(std::string_view text) {
    auto service = mock::MockService::from_value(parse(text));
    EXPECT_TRUE(service) << text;
    return service ? *service : mock::MockService{};
}

// POST /orders fits both endpoints and is answered by the first, with 201 and the call's number.
// Other requests fall to the echo endpoint, whose body shows the method and sub-path the engine
// was given: GET /mock/erp/a yields "GET /a".
constexpr const char* kErpMock = R"({"description":"ERP","endpoints":[
  {"method":"POST","path":"/orders","response":{"status":201,"body":{"n":"${call}","path":"${request.path}"}}},
  {"name":"echo","path":"/*","response":{"body":"${request.method} ${request.path}"}}]})";
// The fixed body tells which definition answered: "open" cannot come from kErpMock, which matters
// where both stand under one name.
constexpr const char* kPublicMock = R"({"public":true,"endpoints":[{"path":"/*","response":{"body":"open"}}]})";

// Fixture over the process-wide mock registry. The server is not started in SetUp: a test calls
// serve_mocks() itself, so that it can first install services or choose the release settings.
class MockRoutes : public EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        auto& registry = mock::mock_services();
        // Installing an empty map replaces what that origin held. The registry outlives a fixture,
        // so flow services of an earlier test would otherwise still be in force here.
        registry.install(mock::MockOrigin::flow, {});
        registry.init(dir_);  // no mocks.json yet: no file services
        registry.clear_calls();
    }
    // Both origins and the call log are emptied, because the tests below that use no fixture share
    // this same registry.
    void TearDown() override {
        EngineOverHttp::TearDown();
        auto& registry = mock::mock_services();
        registry.install(mock::MockOrigin::flow, {});
        registry.install(mock::MockOrigin::file, {});
        registry.clear_calls();
    }
    // The default settings turn release management on without a protected environment;
    // std::nullopt runs the engine without release management. The public-service check is handed
    // over before the server starts, so the access guard has it from the first request.
    void serve_mocks(std::optional<pipeline::ReleaseSettings> release = pipeline::ReleaseSettings{}) {
        is_public_mock_ = is_public_mock_service;
        start(std::move(release));
        // serve_mock_route answers 503 while the state has no runtime. Mock calls are spawned on
        // this executor, the same io context the fixture owns.
        state_->runtime = io_.get_executor();
    }

    // Status and raw body of one answer. value() parses the body anew at every call, so it is
    // meant for JSON answers; mock bodies such as "GET /a" are compared as text.
    struct MockAnswer {
        int status = 0;
        std::string body;
        json value() const { return parse(body); }
    };
    // One request with any method and a raw target; no token when `token`
    // is empty.
    MockAnswer send(std::string_view method, const std::string& target, std::string body = {},
                    const std::string& token = testing::kToken, std::vector<http::Header> headers = {}) {
        // The context is never run, as the socket is used with blocking calls alone. Context and
        // connection belong to this one call, so several threads may call send() at once.
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req;
        // Set as text rather than as a verb, so that a test can send whatever method it names,
        // including ones the routes do not mount.
        req.method_string(method);
        // The target goes out exactly as given. Escapes and double slashes must reach the server
        // unchanged, since the /mock endpoint reads the raw path.
        req.target(target);
        req.version(11);
        req.set(bhttp::field::host, host_);
        if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
        // Looks at the body before it is moved into the request below; after the move the test for
        // an empty body would tell nothing.
        if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
        // set() replaces a field of the same name, so a header passed in wins over the host, token
        // or content type set above.
        for (const auto& h : headers) req.set(h.name, h.value);
        req.body() = std::move(body);
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        req.prepare_payload();
        bhttp::write(s, req);
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(8 * 1024 * 1024);
        // An answer to HEAD may announce a length without sending the bytes; without skip the read
        // would wait for a body that never comes.
        if (method == "HEAD") parser.skip(true);
        bhttp::read(s, buffer, parser);
        auto res = parser.release();
        return MockAnswer{static_cast<int>(res.result_int()), res.body()};
    }
    // The name is put into the target as it stands: a caller that wants a blank in it writes %20.
    MockAnswer put_service(const std::string& name, std::string_view text) {
        return send("PUT", "/api/mocks/" + name, std::string(text));
    }
    // Rebuilds the shape of mocks.json, name to definition, from the list reply, so that the two
    // can be compared directly. Services of the flow are left out, as the file does not hold them.
    json file_services_listed() {
        json out = json::object();
        const json list = send("GET", "/api/mocks").value();
        for (const auto& s : list.at("services"))
            if (s.at("origin") == "file") out[s.at("name").get<std::string>()] = s.at("definition");
        return out;
    }
    // A file that cannot be read gives JSON null, which differs from the empty object of a file
    // whose last service was deleted. A comparison with json::object() therefore also proves that
    // the file exists.
    json mocks_json() {
        auto text = core::read_utf8_file((dir_ / "mocks.json").string());
        return text ? parse(*text) : json();
    }
};

// Walks one server through the roles and targets. The rows share the registry and the call log, so
// their order counts.
TEST_F(MockRoutes, RouteAndRoleMatrix) {
    serve_mocks();
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    ASSERT_EQ(put_service("open", kPublicMock).status, 200);
    const std::string viewer = token_for("v", iam::Role::Viewer);
    const std::string op = token_for("o", iam::Role::Operator);
    const std::string editor = token_for("e", iam::Role::Editor);
    // body_has is a piece the answer must contain, not the whole body.
    struct Case {
        std::string_view method;
        std::string target;
        std::string token;
        int status;
        std::string body_has;
    };
    // The operator's DELETE of the log expects 0 removed because it runs before the first row that
    // calls a mock. Moving a /mock row above it would change that number.
    const std::vector<Case> cases = {
        {"GET", "/api/mocks", viewer, 200, R"("protected":null)"},
        {"GET", "/api/mocks/calls", viewer, 200, R"("calls":[)"},
        {"DELETE", "/api/mocks/calls", viewer, 403, "requires the operator role"},
        {"DELETE", "/api/mocks/calls", op, 200, R"("removed":0)"},
        {"PUT", "/api/mocks/x", op, 403, "requires the editor role"},
        {"DELETE", "/api/mocks/x", op, 403, "requires the editor role"},
        {"DELETE", "/api/mocks/x", editor, 404, "no mock service 'x' in mocks.json"},
        {"POST", "/api/mocks/x/reset", viewer, 403, "requires the operator role"},
        {"POST", "/api/mocks/x/reset", op, 404, R"("error":"no mock service 'x'")"},
        {"POST", "/api/mocks/erp/reset", op, 200, R"("ok":true)"},
        {"GET", "/mock/erp/a", viewer, 403, "requires the operator role"},
        {"GET", "/mock/erp/a", op, 200, "GET /a"},
        {"GET", "/mock/erp/a", "", 401, "unauthorized"},
        {"GET", "/mock/open/a", "", 200, "open"},
        {"GET", "/mock/nobody/a", op, 404, "no mock service named 'nobody'"},
        {"GET", "/mock/nobody", "", 401, "unauthorized"},
        {"GET", "/mock/erp", op, 200, "GET /"},
        {"POST", "/mock/erp/orders?x=1", op, 201, R"("path":"/orders")"},
        {"GET", "/mock/erp//a", op, 200, "GET //a"},
        {"GET", "/mock/my%2Dsvc/x", op, 404, "no mock service named 'my%2Dsvc'"},
        // Escapes that decode to no UTF-8 are the mock's to answer, as sent.
        {"GET", "/mock/%FF/a", op, 404, "no mock service named '%FF'"},
        {"GET", "/mock/erp/file%E9.csv", op, 200, "GET /file%E9.csv"},
        {"GET", "/mock/erp/", op, 404, R"({"error":"not found"})"},
        {"TRACE", "/mock/erp", op, 405, ""},
        {"OPTIONS", "/mock/erp/a", op, 405, ""},
    };
    for (const auto& c : cases) {
        // PUT rows carry a valid definition, so the 403 they expect can come from the role and not
        // from the body.
        const MockAnswer a =
            send(c.method, c.target, c.method == "PUT" ? std::string(kPublicMock) : std::string(), c.token);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
        EXPECT_NE(a.body.find(c.body_has), std::string::npos) << c.method << " " << c.target << ": " << a.body;
    }
    // Neither the 405s nor the refused callers reached the engine.
    for (const auto& record : mock::mock_services().calls()) EXPECT_NE(record.method, "TRACE");
    // The six are the answered calls: /mock/erp/a, /mock/open/a, /mock/erp, POST /mock/erp/orders,
    // /mock/erp//a and the file%E9.csv one. Names without a service get a 404 and leave no record,
    // and /mock/erp/ matches no route.
    EXPECT_EQ(mock::mock_services().calls().size(), 6u);

    // The endpoint mounts five methods and HEAD is not one of them, yet it is served. The record
    // must keep HEAD as the method the caller used.
    const MockAnswer head = send("HEAD", "/mock/erp/x", {}, op);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(mock::mock_services().calls().back().method, "HEAD");
}

// Checks both sides of the body limit and that the 413 is the mock endpoint's own JSON reply.
TEST_F(MockRoutes, BodyLimitAnswersItsOwn413) {
    serve_mocks();
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    // 2,097,152 bytes is 2 x 1024 x 1024, the largest body let through; one byte more is refused
    // below. The body is no JSON although it is labelled so, and the mock still answers it.
    const MockAnswer fits = send("POST", "/mock/erp/a", std::string(2'097'152, 'x'));
    EXPECT_EQ(fits.status, 200) << fits.body;
    const MockAnswer over = send("POST", "/mock/erp/a", std::string(2'097'153, 'x'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.value(), (json{{"ok", false}, {"error", "mock request body too large"}}));

    // A body that cannot be read at all is answered the same way.
    asio::io_context client;
    // Written by hand on a socket, because send() derives a proper length and could not produce a
    // broken body.
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // A chunk must open with its size in hexadecimal; "zz" is none, so the body fails while it is
    // being read and not for its size.
    asio::write(s, asio::buffer("POST /mock/erp/a HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " +
                                std::string(testing::kToken) + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> unreadable;
    bhttp::read(s, buffer, unreadable);
    // mount_mock_endpoint gives its gate the same handler for too_large and unreadable, hence the
    // same status and text as above.
    EXPECT_EQ(unreadable.result_int(), 413u);
    EXPECT_EQ(parse(unreadable.body()), (json{{"ok", false}, {"error", "mock request body too large"}}));
}

// In a protected environment, changes and mock requests are refused while reading the list and
// log, clearing the log and resetting counters still work.
TEST_F(MockRoutes, ProtectedEnvironmentChangesNothingAndServesNoMock) {
    // The services were there before the environment was protected.
    mock::MockServiceMap file{{"erp", mock_def(kErpMock)}, {"open", mock_def(kPublicMock)}};
    // Installed directly in the registry, as the PUT route would refuse them once the environment
    // is protected.
    mock::mock_services().install(mock::MockOrigin::file, file);
    serve_mocks(testing::protected_prod());

    // Both requests are sent while the list is built, before the first check runs.
    for (const auto& refused : {put_service("erp", kErpMock), send("DELETE", "/api/mocks/erp")}) {
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.value().at("error"), "mock services are disabled in the protected environment 'prod'");
    }
    // The body reader still comes first.
    EXPECT_EQ(send("PUT", "/api/mocks/erp", "{not json").status, 400);

    // The protection check in serve_mock_route comes before any lookup, so a known, a public and
    // an unknown service get the same 404. The public one is asked for without a token: the guard
    // still lets it through and the route itself refuses it.
    for (const std::string target : {"/mock/erp/orders", "/mock/open/x", "/mock/nobody"}) {
        const MockAnswer a = send("GET", target, {}, target == "/mock/open/x" ? "" : testing::kToken);
        EXPECT_EQ(a.status, 404) << target;
        EXPECT_EQ(a.value().at("error"), "mock services are disabled in a protected environment") << target;
    }
    // The refusals return before the engine is called, so they leave no record.
    EXPECT_TRUE(mock::mock_services().calls().empty());

    // The list names the protecting environment, where an unprotected one shows null, and still
    // shows the services that are installed but not served.
    const json list = send("GET", "/api/mocks").value();
    EXPECT_EQ(list.at("protected"), "prod");
    EXPECT_EQ(list.at("services").size(), 2u);
    EXPECT_EQ(send("GET", "/api/mocks/calls").status, 200);
    EXPECT_EQ(send("DELETE", "/api/mocks/calls").status, 200);
    EXPECT_EQ(send("POST", "/api/mocks/erp/reset").status, 200);
}

// Without release management protected_environment_name has no name to give, so the list shows
// null and a change is accepted.
TEST_F(MockRoutes, WithoutReleaseManagementNothingIsProtected) {
    serve_mocks(std::nullopt);
    EXPECT_EQ(send("GET", "/api/mocks").value(), (json{{"protected", nullptr}, {"services", json::array()}}));
    EXPECT_EQ(put_service("erp", kErpMock).status, 200);
}

// Thirty callers change ten services at once. Which change to a name lands last is open; what must
// hold is that the file and the registry end up the same.
TEST_F(MockRoutes, ConcurrentChangesLeaveMocksJsonEqualToTheFileServices) {
    serve_mocks();
    std::vector<std::thread> callers;
    // Sized before the threads start: each thread writes its own element, so no lock is needed as
    // long as the vector does not grow meanwhile.
    std::vector<int> statuses(30);
    for (int i = 0; i < 30; ++i)
        callers.emplace_back([this, i, &statuses] {
            const std::string name = "svc" + std::to_string(i % 10);
            // Each name has three callers, i, i+10 and i+20, of which exactly one deletes: for
            // svc2 caller 2 deletes while 12 and 22 put. The path carries i, so the two puts of
            // one name differ and an older definition left in the file would show.
            statuses[i] =
                i % 3 == 2
                    ? send("DELETE", "/api/mocks/" + name).status
                    : put_service(name, R"({"endpoints":[{"path":"/p)" + std::to_string(i) + R"(","response":{}}]})")
                          .status;
        });
    // The statuses may be read only after the joins.
    for (auto& t : callers) t.join();
    // A delete that runs before either put of its name finds nothing and gets 404; a put has no
    // such excuse.
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(statuses[i] == 200 || (i % 3 == 2 && statuses[i] == 404)) << i << ": " << statuses[i];
    const json listed = file_services_listed();
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(mocks_json(), listed);
}

// Follows one endpoint's counter through an identical upsert, a changed one, a cleared log and a
// reset.
TEST_F(MockRoutes, UnchangedDefinitionKeepsCountersChangedOneRestartsThem) {
    serve_mocks();
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    send("POST", "/mock/erp/orders");
    send("POST", "/mock/erp/orders");
    // Fetches the list anew at each call and reads the first endpoint of the first service, POST
    // /orders here.
    auto counter = [&] { return send("GET", "/api/mocks").value().at("services")[0].at("endpoints")[0].at("calls"); };
    EXPECT_EQ(counter(), 2);
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    EXPECT_EQ(counter(), 2);
    // The count goes on from 2. A value that is nothing but ${call} comes out as a JSON number,
    // hence 3 and not "3".
    EXPECT_EQ(send("POST", "/mock/erp/orders").value().at("n"), 3);

    std::string changed = kErpMock;
    // Touches the description alone. The endpoints stay the same, yet the definition counts as
    // changed and its counters start again.
    changed.replace(changed.find("ERP"), 3, "ERP 2");
    ASSERT_EQ(put_service("erp", changed).status, 200);
    EXPECT_EQ(counter(), 0);
    EXPECT_EQ(send("POST", "/mock/erp/orders").value().at("n"), 1);

    // Clearing the log leaves the counters; a reset drops them.
    const json cleared = send("DELETE", "/api/mocks/calls").value();
    // Four calls are in the log: two before the first check, one as number 3 and one after the
    // change. Neither upsert removed records.
    EXPECT_EQ(cleared, (json{{"ok", true}, {"removed", 4}}));
    EXPECT_EQ(counter(), 1);
    // The service's own "calls" counts its records in the log and drops to 0 with them, while the
    // endpoint's "calls" is the counter and still stands at 1.
    EXPECT_EQ(send("GET", "/api/mocks").value().at("services")[0].at("calls"), 0);
    EXPECT_EQ(send("POST", "/api/mocks/erp/reset").status, 200);
    EXPECT_EQ(counter(), 0);
}

// A name the deployed flow defines can be neither created nor replaced here; a file copy beneath
// it can still be deleted.
TEST_F(MockRoutes, FlowDefinedNamesAreReadOnlyHere) {
    serve_mocks();
    // Has to come before the flow's install: afterwards a PUT of this name is refused.
    ASSERT_EQ(put_service("both", kErpMock).status, 200);
    mock::mock_services().install(mock::MockOrigin::flow,
                                  {{"both", mock_def(kPublicMock)}, {"flowonly", mock_def(kPublicMock)}});

    // The refusal does not depend on a file copy: "both" has one, "flowonly" has none.
    for (const std::string name : {"both", "flowonly"}) {
        const MockAnswer a = put_service(name, kErpMock);
        EXPECT_EQ(a.status, 422) << name;
        EXPECT_EQ(a.value().at("error"), "'" + name + "' is defined in the deployed flow (`mocks`): change it there");
    }
    // With no copy in the file there is nothing to delete here, and the answer is a 409 pointing
    // to the flow rather than the 404 of an unknown name.
    const MockAnswer flow_only = send("DELETE", "/api/mocks/flowonly");
    EXPECT_EQ(flow_only.status, 409);
    EXPECT_EQ(flow_only.value().at("error"), "'flowonly' is defined in the deployed flow (`mocks`): remove it there");

    // The file's copy goes; the flow's stays in force.
    EXPECT_EQ(send("DELETE", "/api/mocks/both").status, 200);
    // Deleting the last file service leaves a file holding an empty object.
    EXPECT_EQ(mocks_json(), json::object());
    const json list = send("GET", "/api/mocks").value();
    ASSERT_EQ(list.at("services").size(), 2u);
    EXPECT_EQ(list.at("services")[0].at("name"), "both");
    EXPECT_EQ(list.at("services")[0].at("origin"), "flow");
    // The body is kPublicMock's, so the flow's definition answers; kErpMock would have echoed the
    // method and path.
    EXPECT_EQ(send("GET", "/mock/both/x", {}, "").body, "open");
    EXPECT_EQ(send("POST", "/api/mocks/flowonly/reset").status, 200);
}

// Each refused row pins which check speaks first: reading the body, then the name, then the rules
// for the endpoints.
TEST_F(MockRoutes, UpsertChecksRunInOrder) {
    serve_mocks();
    // 64 characters is the longest name accepted; the row with 65 shows the refusal just past it.
    const std::string name64(64, 'a');
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string error_starts;
    };
    // The two kinds of error count differently: a reading error gives the index from 0, so
    // endpoints[1] is the second endpoint, while a rule error counts from 1, so "endpoint #1" is
    // the first. The name is decoded before it is checked: with%20blank is reported as 'with
    // blank'.
    const std::vector<Case> cases = {
        // An unreadable body is refused before the bad name is looked at.
        {"bad%20name", R"({"endpoints":[],"extra":1})", 422, "invalid mock service: "},
        // A reading error names where in the definition it is.
        {"ok", R"({"endpoints":[{"path":"/a"},{"path":"/b","response":{"status":"200"}}]})", 422,
         "invalid mock service: endpoints[1].response.status: "},
        {std::string(65, 'a'), R"({"endpoints":[]})", 422, "mock service name '" + std::string(65, 'a') + "' must be"},
        {".dot", R"({"endpoints":[]})", 422, "mock service name '.dot' must be 1-64 letters"},
        {"with%20blank", R"({"endpoints":[]})", 422, "mock service name 'with blank' must be"},
        {"ok", R"({"endpoints":[{"path":"/a","body":{"regex":"(a)\\1"}}]})", 422, "endpoint #1 (* /a): "},
        {name64, R"({"endpoints":[{"path":"/a","response":{}}]})", 200, ""},
    };
    for (const auto& c : cases) {
        const MockAnswer a = put_service(c.name, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 200)
            EXPECT_EQ(a.value(), (json{{"name", c.name}, {"ok", true}}));
        else
            EXPECT_TRUE(a.value().at("error").get<std::string>().starts_with(c.error_starts)) << a.body;
    }
    const json file = mocks_json();
    // One row was accepted, so one entry is in the file: a refused definition leaves nothing
    // behind.
    EXPECT_EQ(file.size(), 1u);
    EXPECT_TRUE(file.contains(name64)) << file;
}

// A save that fails must leave the services in force as they were, for a put and for a delete
// alike.
TEST_F(MockRoutes, FailedSaveChangesNothing) {
    serve_mocks();
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    // A directory where the file must go: the rename over it fails.
    const auto held = dir_ / "held";
    // The real file is moved aside first, because a directory cannot be created under a name that
    // is taken.
    std::filesystem::rename(dir_ / "mocks.json", held);
    std::filesystem::create_directory(dir_ / "mocks.json");
    const MockAnswer put = put_service("crm", kPublicMock);
    EXPECT_EQ(put.status, 422);
    EXPECT_NE(put.value().at("error").get<std::string>().find("mocks.json"), std::string::npos) << put.body;
    // The same failed save is a 422 for a put and a 409 for a delete.
    EXPECT_EQ(send("DELETE", "/api/mocks/erp").status, 409);
    // "crm" was not added and "erp" not removed: the registry does not run ahead of the file.
    const json list = send("GET", "/api/mocks").value();
    ASSERT_EQ(list.at("services").size(), 1u);
    EXPECT_EQ(list.at("services")[0].at("name"), "erp");
    // The temporary file written before the rename is cleaned up when the rename fails.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "mocks.json.tmp"));
}

// Checks how the list condenses an endpoint: the number of its responses, its sequence, its kind
// of fault and a label.
TEST_F(MockRoutes, ListShowsEndpointSummaries) {
    serve_mocks();
    const MockAnswer put = put_service("erp", R"({"endpoints":[
        {"method":"POST","path":"/orders","responses":[{},{},{}],"sequence":"cycle","fault":{"kind":"empty","every":2}},
        {"name":"","path":"/x","response":{}}]})");
    ASSERT_EQ(put.status, 200) << put.body;
    const json entry = send("GET", "/api/mocks").value().at("services")[0];
    EXPECT_EQ(entry.at("description"), "");
    EXPECT_EQ(entry.at("public"), false);
    // Three entries in "responses" show as 3 and a single "response" as 1, with "last" as the
    // sequence when none is given. The fault is cut down to its kind, and an endpoint without a
    // name is labelled by method and path.
    EXPECT_EQ(entry.at("endpoints"),
              parse(R"([{"calls":0,"fault":"empty","label":"POST /orders","method":"POST","path":"/orders",
                         "responses":3,"sequence":"cycle"},
                        {"calls":0,"fault":null,"label":"* /x","method":"*","path":"/x","responses":1,
                         "sequence":"last"}])"));
    // The list gives the definition as the registry writes it, not the text that was sent.
    EXPECT_EQ(entry.at("definition"), mock::mock_service_json(mock::mock_services().find("erp")->second));
}

// Follows two calls from the HTTP request to the log and checks what the record hides.
TEST_F(MockRoutes, CallThroughTheRouteIsListedWithItsNumberAndMaskedHeaders) {
    serve_mocks();
    ASSERT_EQ(put_service("erp", kErpMock).status, 200);
    secrets::register_secret_value("s3cr3t-value");
    // X-Odd holds bytes outside printable ASCII, for which mock_header_pairs passes on an empty
    // value; it also lowers the header names, so the record is searched for x-api-key and x-odd.
    send("POST", "/mock/erp/orders?q=1", R"({"a":1})", testing::kToken,
         {{"X-Api-Key", "s3cr3t-value"}, {"X-Odd", "caf\xC3\xA9"}});
    send("POST", "/mock/erp/orders");
    // Taken back before the log is read. The value still shows as *** below, so it was masked when
    // the call was recorded and not when the log is shown.
    secrets::unregister_secret_value("s3cr3t-value");

    const json calls = send("GET", "/api/mocks/calls?service=erp").value().at("calls");
    ASSERT_EQ(calls.size(), 2u);
    // The log is listed newest first, so the first call made is the second entry.
    const json& first = calls[1];
    EXPECT_EQ(calls[0].at("call_number"), 2);
    EXPECT_EQ(first.at("call_number"), 1);
    EXPECT_EQ(first.at("service"), "erp");
    EXPECT_EQ(first.at("endpoint"), "POST /orders");
    EXPECT_EQ(first.at("node"), nullptr);
    EXPECT_EQ(first.at("path"), "/orders");
    EXPECT_EQ(first.at("query"), "q=1");
    EXPECT_EQ(first.at("status"), 201);
    EXPECT_EQ(first.at("request_body"), R"({"a":1})");
    EXPECT_EQ(first.at("headers").at("x-api-key"), "***");
    EXPECT_EQ(first.at("headers").at("x-odd"), "");
    // The token sent with the request is left out of the record altogether, not masked.
    EXPECT_FALSE(first.at("headers").contains("authorization"));
    EXPECT_LT(first.at("id").get<int>(), calls[0].at("id").get<int>());
}

TEST_F(MockRoutes, DelayedCallHoldsNoThread) {
    serve_mocks();
    // Thirty seconds, so that the requests below are answered while this call is still waiting.
    ASSERT_EQ(put_service("slow", R"({"endpoints":[{"path":"/*","response":{"delay_ms":30000}}]})").status, 200);
    asio::io_context client;
    // A socket of its own, because send() would block until the delayed answer arrives.
    tcp::socket slow(client);
    slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/mock/slow/x", 11};
    req.set(bhttp::field::host, host_);
    req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kToken);
    bhttp::write(slow, req);
    // The engine has counted the call: it is waiting out its delay.
    while (mock::mock_services().call_count("slow", 0) == 0) std::this_thread::yield();

    // The test's server runs on one thread: a held thread would answer none.
    EXPECT_EQ(send("GET", "/api/mocks").status, 200);
    EXPECT_EQ(send("GET", "/api/mocks/calls").status, 200);
    // A record is written with the answer, so a call still waiting has its number but no entry in
    // the log.
    EXPECT_TRUE(mock::mock_services().calls().empty());
    ::shutdown(slow.native_handle(), SHUT_RDWR);
}

// A caller that goes away during a wait abandons the call: it keeps its
// number, but no answer is built and no record is written.
TEST_F(MockRoutes, ACallerThatLeavesDuringAWaitLeavesNoRecord) {
    serve_mocks();
    // Three ways to wait: a plain delay, a status fault with a delay and a timeout fault. With
    // "every" at 1 the fault strikes from the first call on.
    ASSERT_EQ(put_service("slow", R"({"endpoints":[
        {"path":"/delay","response":{"delay_ms":5000}},
        {"path":"/status","response":{},"fault":{"kind":"status","every":1,"delay_ms":5000}},
        {"path":"/timeout","response":{},"fault":{"kind":"timeout","every":1,"delay_ms":5000}}]})")
                  .status,
              200);
    // position is the endpoint's place in the definition above, counted from 0, by which
    // call_count finds its counter.
    const struct {
        const char* path;
        std::size_t position;
    } cases[] = {{"/mock/slow/delay", 0}, {"/mock/slow/status", 1}, {"/mock/slow/timeout", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        {
            // Context and socket live in this block alone: its end closes the connection, and that
            // is the caller going away.
            asio::io_context client;
            tcp::socket s(client);
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
            bhttp::request<bhttp::string_body> req{bhttp::verb::get, c.path, 11};
            req.set(bhttp::field::host, host_);
            req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kToken);
            bhttp::write(s, req);
            // The caller may leave only once the engine has counted the call; sooner, the request
            // might not have reached its wait and the test would prove nothing about it.
            ASSERT_TRUE(core::test_support::wait_until(
                [&] { return mock::mock_services().call_count("slow", c.position) == 1; }, 30s));
        }
        // No open connection means that the server has noticed the caller leaving.
        EXPECT_TRUE(core::test_support::wait_until([&] { return server_->open_connections() == 0; }, 30s))
            << server_->open_connections() << " connection(s) still open";
        EXPECT_TRUE(mock::mock_services().calls().empty());
        // The number taken by the abandoned call is not given back.
        EXPECT_EQ(mock::mock_services().call_count("slow", c.position), 1u);
    }
}

// A template may echo the caller's own credentials back to it; the call log,
// which viewers read, keeps none of them.
TEST_F(MockRoutes, TheCallLogKeepsNoCredentialATemplateEchoed) {
    serve_mocks();
    // Echoes three credentials and one harmless field, parted by bars, so that the log can be
    // checked for both.
    ASSERT_EQ(put_service("echo", R"({"endpoints":[{"path":"/*","response":{"body":)"
                                  R"("${request.header.authorization}|${request.header.cookie}|)"
                                  R"(${request.header.x-kelm-csrf}|${request.body.note}"}}]})")
                  .status,
              200);
    const MockAnswer answer =
        send("POST", "/mock/echo/x", R"({"note":"plain"})", testing::kToken,
             {{"Cookie", "theme=dark; kelm_session=SESSION-SECRET-1"}, {"X-Kelm-CSRF", "CSRF-VALUE-2"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Only the record is cleaned; the answer on the wire still carries the token the template
    // echoed.
    EXPECT_NE(answer.body.find(testing::kToken), std::string::npos) << "the caller gets its answer unchanged";

    const json calls = send("GET", "/api/mocks/calls").value();
    ASSERT_FALSE(calls.at("calls").empty()) << calls;
    const std::string logged = calls.at("calls")[0].at("response_body");
    for (const std::string credential :
         {std::string(testing::kToken), std::string("SESSION-SECRET-1"), std::string("CSRF-VALUE-2")})
        EXPECT_EQ(logged.find(credential), std::string::npos) << logged;
    // The harmless field is still there, so the log drops the credentials and not the whole body.
    EXPECT_NE(logged.find("|plain"), std::string::npos) << logged;
}

// Builds responses straight from replies, with no server and no registry.
TEST(MockRouteResponse, BuildsTheAnswerFromTheReply) {
    struct Case {
        std::string name;
        mock::MockReply reply;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;  // expected, in order
    };
    // mock_route_response sets these two last, so every row below ends with them.
    const std::pair<std::string, std::string> csp{"Content-Security-Policy", "sandbox"};
    const std::pair<std::string, std::string> nosniff{"X-Content-Type-Options", "nosniff"};
    // 42 and 1000 lie outside 100-999 and become 502, while 999 is kept. Header names match
    // whatever their case, and the later spelling stays: a mock's content-type takes the place of
    // Content-Type, and its own security headers give way to the fixed pair.
    const std::vector<Case> cases = {
        {"status 42 sent as 502", {42, {}, "text/plain", "b"}, 502, {{"Content-Type", "text/plain"}, csp, nosniff}},
        {"status 1000 sent as 502", {1000, {}, "", "b"}, 502, {csp, nosniff}},
        {"status 999 kept", {999, {}, "", "b"}, 999, {csp, nosniff}},
        {"a later header replaces the content type",
         {200, {{"content-type", "text/plain"}}, "application/json", "b"},
         200,
         {{"content-type", "text/plain"}, csp, nosniff}},
        {"invalid pairs left out",
         {200, {{"x-ok", "1"}, {"x-bad", "a\nb"}, {"bad name", "v"}, {"x-tab", "a\tb\xC3\xA9"}}, "bad\x01type", "b"},
         200,
         {{"x-ok", "1"}, {"x-tab", "a\tb\xC3\xA9"}, csp, nosniff}},
        // A page the mock serves runs apart from the dashboard it shares an
        // origin with, whatever the mock says.
        {"a page in its own sandbox",
         {200, {{"content-security-policy", "default-src *"}, {"x-content-type-options", "sniff"}}, "text/html", "b"},
         200,
         {{"Content-Type", "text/html"}, csp, nosniff}},
    };
    for (const auto& c : cases) {
        const http::Response r = mock_route_response(c.reply);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, "b") << c.name;
        std::vector<std::pair<std::string, std::string>> got;
        // Compared as a list and not as a map, so that order, spelling and a doubled header all
        // show.
        for (const auto& h : r.headers) got.emplace_back(h.name, h.value);
        EXPECT_EQ(got, c.headers) << c.name;
    }
    const http::Response unknown = mock_route_response(mock::UnknownMockService{"erp"});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(parse(unknown.body), (json{{"ok", false}, {"error", "no mock service named 'erp'"}}));
}

// The calls query over a log of 510 records, without HTTP.
TEST(MockCallsQueryRules, LimitAndServiceSelectRecords) {
    auto& registry = mock::mock_services();
    registry.clear_calls();
    // Even numbers go to erp and odd ones to crm, 255 each. The log keeps the newest 500, so the
    // first ten drop out, five of each service, and 250 of each remain.
    for (int i = 0; i < 510; ++i) registry.append_call(mock::MockCall{.service = i % 2 == 0 ? "erp" : "crm"});
    struct Case {
        std::optional<std::uint64_t> limit;
        std::optional<std::string> service;
        std::size_t count;
    };
    // The limit is held to 1-500, so 0 gives one record and 1000 gives 500; without a limit it is
    // 100. The service is compared byte for byte: "ERP" finds none of the erp records.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 100},
        {0, std::nullopt, 1},
        {1000, std::nullopt, 500},
        {1000, "erp", 250},
        {1000, "ERP", 0},
        {1000, "", 0},
        {3, "crm", 3},
    };
    for (const auto& c : cases) {
        const json calls = MocksApi::calls(MockCallsQuery{c.limit, c.service}).at("calls");
        EXPECT_EQ(calls.size(), c.count) << c.limit.value_or(0) << " " << c.service.value_or("-");
        if (c.service && !calls.empty()) {
            for (const auto& record : calls) EXPECT_EQ(record.at("service"), *c.service);
            // Ids grow with each record, so a higher id in front means newest first.
            EXPECT_GT(calls[0].at("id").get<std::uint64_t>(), calls.back().at("id").get<std::uint64_t>());
        }
    }
    EXPECT_EQ(MocksApi::clear_calls({std::nullopt, ""}).body.at("removed"), 0);
    EXPECT_EQ(MocksApi::clear_calls({std::nullopt, "nobody"}).body.at("removed"), 0);
    // Removes crm's 250 records and leaves erp's, which the unfiltered clear below then counts.
    EXPECT_EQ(MocksApi::clear_calls({std::nullopt, "crm"}).body.at("removed"), 250);
    EXPECT_EQ(MocksApi::clear_calls({}).body, (json{{"ok", true}, {"removed", 250}}));
}

// A malformed or doubled parameter is a 400, whereas a name the query does not know is ignored.
TEST_F(MockRoutes, CallsQueryIsReadStrictly) {
    serve_mocks();
    EXPECT_EQ(send("GET", "/api/mocks/calls?limit=ten").status, 400);
    EXPECT_EQ(send("GET", "/api/mocks/calls?service=a&service=b").status, 400);
    // Clearing makes no use of a limit, but both routes read the same query, so a limit that is no
    // number is refused here too.
    EXPECT_EQ(send("DELETE", "/api/mocks/calls?limit=x").status, 400);
    EXPECT_EQ(send("GET", "/api/mocks/calls?other=1").value(), (json{{"calls", json::array()}}));
}

}  // namespace
}  // namespace kelm::api::routes
