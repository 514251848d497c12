// The mock services API and the /mock endpoint through the running service:
// a service put through the API answers a deployed flow's mocked http node
// and curl's raw requests (paths a client library would normalise, HEAD,
// TRACE, an oversized body), a public service answers without a token, and
// a protected environment serves no mock and changes no service.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

constexpr const char* kErpService = R"({"endpoints":[
  {"method":"POST","path":"/orders","response":{"status":201,"body":{"order":"JE-${call}-from-api"}}},
  {"name":"echo","path":"/*","response":{"body":"${request.method} ${request.path}"}}]})";
constexpr const char* kOpenService = R"({"public":true,"endpoints":[{"path":"/*","response":{"body":"open"}}]})";

class MockApiService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // `extra` is added to the written configuration. The helpers that use ASSERT return void
    // because the macro needs that, and a failed ASSERT leaves only the helper.
    void start_service(const std::string& extra = "") {
        start({write_config(extra).string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }
    static std::string body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : answer.substr(at + 4);
    }
    std::string token() const {
        // The line break at the end of the file has to go, or it would end up inside the quoted
        // header on curl's command line.
        std::string t = read_file(dir / "data" / "api_token");
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    void put_mock(const std::string& name, const std::string& definition) {
        const std::string put = request("PUT", "/api/mocks/" + name, bearer(), definition);
        ASSERT_TRUE(put.starts_with("HTTP/1.1 200")) << put;
    }

    // A status of 0 means that curl got no HTTP answer, or that its output held no line break to
    // split at.
    struct Curled {
        int status = 0;
        std::string body;
    };
    // curl with the path as given; the status after the body's last line.
    Curled curl(const std::string& args, const std::string& path, bool with_token) {
        const std::string auth = with_token ? fmt::format("-H 'Authorization: Bearer {}' ", token()) : "";
        // The doubled braces come out of fmt as %{http_code}, and curl itself turns the \n into a
        // line break. Single quotes keep the shell from acting on the ? and & of a path; `args`
        // stays unquoted so that it can hold several options.
        const std::string command = fmt::format(
            "curl -s --path-as-is -w '\\n%{{http_code}}' {}{} 'http://127.0.0.1:{}{}'", auth, args, port, path);
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buf[4096];
            // Appends by length, so bytes of any value are kept; a count of 0 ends the loop at the
            // end of the output.
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
            ::pclose(pipe);
        }
        // The last line break is the one that -w added, so breaks within the body stay. For
        // example "a\nb\n200" splits into the body "a\nb" and the status 200.
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {0, out};
        return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
    }
};

TEST_F(MockApiService, AFlowsMockedHttpNodeAnswersFromAServicePutThroughTheApi) {
    start_service();
    put_mock("erp", kErpService);
    // The PUT also writes the service to the data directory, not just to memory.
    EXPECT_TRUE(json::parse(read_file(dir / "data" / "mocks.json")).contains("erp"));
    // Names under .invalid never resolve, so an answer to call_erp can only come from the mock.
    const json flow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"erp:labels"},
        {"id":"call_erp","type":"http","url":"https://erp.example.invalid/orders","method":"POST",
         "mock":true,"mock_service":"erp"}],
      "edges":[{"id":"a","from":"src","to":"call_erp"}]})");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    // An undefined service would be named in the findings, so the answer's text is searched
    // besides its status.
    EXPECT_EQ(deployed.find("is not defined"), std::string::npos) << deployed;

    // The ingest answers once the flow has run, mock call included.
    const std::string ingested = request("POST", "/api/ingest/erp/labels", bearer(), R"({"qty":1})");
    EXPECT_TRUE(ingested.starts_with("HTTP/1.1 200")) << ingested;

    const json calls = json::parse(body_of(get("/api/mocks/calls?service=erp", bearer()))).at("calls");
    ASSERT_EQ(calls.size(), 1u) << calls;
    EXPECT_EQ(calls[0].at("node"), "call_erp");
    EXPECT_EQ(calls[0].at("endpoint"), "POST /orders");
    EXPECT_EQ(calls[0].at("call_number"), 1);
    EXPECT_EQ(calls[0].at("status"), 201);
    EXPECT_EQ(calls[0].at("response_body"), R"({"order":"JE-1-from-api"})");
}

TEST_F(MockApiService, CurlReachesMocksByTheirRawPaths) {
    start_service();
    put_mock("erp", kErpService);
    put_mock("open", kOpenService);
    const fs::path big = dir / "big.bin";
    // The limit is 2 MiB, 2 * 1024 * 1024 = 2097152 bytes: this file is one byte over, the next
    // one exactly at it. Each stream is a temporary that closes at the end of its statement, so
    // the data is written before curl reads it.
    std::ofstream(big) << std::string(2'097'153, 'x');
    const fs::path fits = dir / "fits.bin";
    std::ofstream(fits) << std::string(2'097'152, 'x');

    struct Case {
        std::string args;
        std::string path;
        bool with_token;
        int status;
        std::string body_has;
    };
    // "//a" must keep both slashes, a bare service name is served as "/", and %2D must stay
    // encoded in the service name. "/a/b" is not /orders, so its POST falls to the echo. The 401
    // is for "erp", which is not public, while "open" answers without a token.
    const std::vector<Case> cases = {
        {"", "/mock/erp//a", true, 200, "GET //a"},
        {"", "/mock/erp", true, 200, "GET /"},
        {"-X POST", "/mock/erp/a/b?x=1&y=2", true, 200, "POST /a/b"},
        {"", "/mock/my%2Dsvc/x", true, 404, "no mock service named 'my%2Dsvc'"},
        {"", "/mock/erp/x", false, 401, "unauthorized"},
        {"", "/mock/open/x", false, 200, "open"},
        {"-X TRACE", "/mock/erp", true, 405, ""},
        {"--data-binary @" + big.string() + " -H 'Content-Type: text/plain'", "/mock/erp/up", true, 413,
         "mock request body too large"},
        {"--data-binary @" + fits.string() + " -H 'Content-Type: text/plain'", "/mock/erp/up", true, 200, "POST /up"},
    };
    for (const auto& c : cases) {
        const Curled got = curl(c.args, c.path, c.with_token);
        EXPECT_EQ(got.status, c.status) << c.args << " " << c.path << ": " << got.body;
        EXPECT_NE(got.body.find(c.body_has), std::string::npos) << c.args << " " << c.path << ": " << got.body;
    }
    // With -I curl sends HEAD and prints the headers, so `body` holds header text here.
    const Curled head = curl("-I", "/mock/erp/x", true);
    EXPECT_EQ(head.status, 200) << head.body;
    EXPECT_EQ(head.body.find("GET /x"), std::string::npos) << head.body;

    const json calls = json::parse(body_of(get("/api/mocks/calls?service=erp", bearer()))).at("calls");
    ASSERT_FALSE(calls.empty());
    // Calls are listed newest first, so the HEAD request, sent last, is at index 0.
    EXPECT_EQ(calls[0].at("method"), "HEAD");
    EXPECT_EQ(calls[0].at("path"), "/x");
    for (const auto& record : calls) EXPECT_NE(record.at("method"), "TRACE");
    // Third from the end is the third oldest: "//a", "/" and then the POST to "/a/b" were the
    // first calls to erp. Counting from the end keeps this independent of which later requests
    // were recorded.
    const json post = calls[calls.size() - 3];
    EXPECT_EQ(post.at("path"), "/a/b");
    EXPECT_EQ(post.at("query"), "x=1&y=2");
}

TEST_F(MockApiService, AProtectedEnvironmentServesNoMockAndChangesNoService) {
    // The service has not run yet, so the test makes the data directory itself. mocks.json must be
    // in place before the start, since PUT is refused in this environment.
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "mocks.json") << json{{"open", json::parse(kOpenService)}}.dump();
    start_service("\nenvironment:\n  name: prod\n  protected: true\n");

    // The token is valid, so the 403 comes from the protected environment and not from a missing
    // login.
    const std::string put = request("PUT", "/api/mocks/erp", bearer(), kErpService);
    EXPECT_TRUE(put.starts_with("HTTP/1.1 403")) << put;
    EXPECT_NE(put.find("mock services are disabled in the protected environment 'prod'"), std::string::npos) << put;
    const std::string removed = request("DELETE", "/api/mocks/open", bearer());
    EXPECT_TRUE(removed.starts_with("HTTP/1.1 403")) << removed;

    // A public service that exists and a name that does not get the same 404 and message, so the
    // answer does not tell whether a service is defined.
    for (const auto& [path, with_token] : {std::pair{"/mock/open/x", false}, std::pair{"/mock/nobody", true}}) {
        const Curled got = curl("", path, with_token);
        EXPECT_EQ(got.status, 404) << path;
        EXPECT_NE(got.body.find("mock services are disabled in a protected environment"), std::string::npos)
            << got.body;
    }
    const json list = json::parse(body_of(get("/api/mocks", bearer())));
    EXPECT_EQ(list.at("protected"), "prod");
    // The service from mocks.json is still loaded and listed. A count of one shows that neither
    // the refused PUT nor the refused DELETE took effect.
    EXPECT_EQ(list.at("services").size(), 1u);
    // The two requests turned away above left no call records.
    EXPECT_EQ(json::parse(body_of(get("/api/mocks/calls", bearer()))).at("calls"), json::array());
    // Resetting a service and clearing the records leave the definitions alone, and both stay
    // allowed here.
    EXPECT_TRUE(request("POST", "/api/mocks/open/reset", bearer()).starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(request("DELETE", "/api/mocks/calls", bearer()).starts_with("HTTP/1.1 200"));
}

}  // namespace
