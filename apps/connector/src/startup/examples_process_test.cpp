// The example gallery through a real start of the service: a package that
// brings an example, installed in the data directory and loaded by the
// start-up check, is listed, shown and rendered over the API; a protected
// environment refuses its mock; a render writes nothing.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_index.hpp"
#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The fixture's whole test subject. {{HOOK}}, {{KEY}} and {{ERP_URL}} stand for the answers to the
// inputs, and {{KEY_NAME}} is filled from the KEY answer too. The mock names the node erp and
// offers POST /payments, the same path that node calls, so changing one side means changing the
// other. The expected strings in both tests are derived from these values.
const json kExample = json::parse(R"({
  "id": "biz-erp-demo", "title": "Webhook to ERP", "audience": "business",
  "purpose": "Posts a webhook to the ERP.", "description": "A webhook source and an http node.",
  "runs": {"mode": "ready", "note": "Runs with the mock."},
  "needs": {"sources": ["webhook:{{HOOK}}: posted to /api/hooks/{{HOOK}}"], "env": ["the secret {{KEY_NAME}}"]},
  "inputs": [
    {"key": "HOOK", "label": "Webhook name", "kind": "text", "default": "payments", "pattern": "^[a-z]+$"},
    {"key": "KEY", "label": "Signing secret", "kind": "secret", "default": "payments_secret"},
    {"key": "ERP_URL", "label": "ERP base URL", "kind": "text", "default": "https://erp.example.com",
     "real_only": true}],
  "mock": {"nodes": ["erp"], "service": "ex-erp",
           "services": {"ex-erp": {"endpoints": [{"method": "POST", "path": "/payments"}]}}},
  "try": {"node": "src", "record": {"order_id": "PO-1"}},
  "flow": {"flows": [{"id": "main", "name": "Main"}],
           "nodes": [{"id": "src", "type": "source", "match": "webhook:{{HOOK}}", "secret": "{{KEY}}"},
                     {"id": "erp", "type": "http", "method": "POST", "url": "{{ERP_URL}}/payments"}],
           "edges": [{"id": "src-erp", "from": "src", "to": "erp"}]}})");

// Puts the package on disk while no service is running, then starts the service and talks to it
// over HTTP. The helpers that contain ASSERT macros return void, as gtest requires.
class ExamplesService : public test_support::ServiceProcessTest {
protected:
    void install_package() {
        packages::Envelope e;
        e.format = std::string(packages::kPackageFormat);
        // The braces decide the JSON shape: lists of {name, value} pairs become objects, while
        // {kExample} is a list of one element and becomes an array holding one example.
        e.payload = {{"manifest",
                      {{"name", "com.acme.gallery"},
                       {"version", "1.0.0"},
                       {"title", "Gallery"},
                       {"description", "One example."},
                       {"author", "Acme"},
                       {"license", "MIT"},
                       {"requires", "2.0.0"}}},
                     {"contents", {{"examples", {kExample}}}}};
        auto p = std::make_shared<packages::InstalledPackage>();
        // The manifest is parsed back from the payload rather than written a second time, so the
        // record in the index cannot disagree with the bundle stored beside it.
        p->record.manifest = packages::Payload::from_envelope(e).value().manifest;
        // Goes together with allow_unsigned: true in start_with.
        p->record.trust = "unsigned";
        // The hash covers the canonical form of the payload, so it has to be taken after the
        // payload is filled in; a later change to e.payload would leave the record with a stale
        // hash.
        p->record.sha256 = packages::canonical_sha256_hex(e.payload);
        p->record.source = "upload";
        p->record.installed_at = 1;
        p->record.installed_by = "ada";
        packages::PackageMap map;
        map.emplace("com.acme.gallery", p);
        ASSERT_TRUE(packages::save_package_index(packages::PackageIndex(dir / "data"), map,
                                                 packages::StoredBundle{"com.acme.gallery", e})
                        .has_value());
    }

    void start_with(const std::string& environment) {
        // The package must be in the data directory before the process starts, because it is the
        // start-up check that loads it. The environment argument is appended as further top-level
        // YAML, so it has to begin at column 0; an empty string adds no environment section.
        install_package();
        start({write_config("packages:\n  allow_unsigned: true\n" + environment).string()});
        // Requests may be sent once this line has appeared in the output; before that the port may
        // not be open yet.
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << test_support::read_file(dir / "stderr");
    }

    // Status line and the JSON body of one answer.
    std::pair<std::string, json> call(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
        const std::string answer = request(method, path, bearer(), body);
        const auto status = answer.substr(0, answer.find("\r\n"));
        const auto at = answer.find("\r\n\r\n");
        // The body starts four characters after the blank line's "\r\n\r\n". An answer without
        // that separator yields an empty text.
        const std::string text = at == std::string::npos ? std::string() : answer.substr(at + 4);
        // With exceptions switched off, a body that is not JSON comes back as a discarded value,
        // so the test fails at its comparisons instead of being thrown out of the helper.
        return {status, json::parse(text, nullptr, false)};
    }

    // Every file under the data directory with its contents, but for the
    // SQLite stores, which the service's own periodic work writes to.
    std::map<std::string, std::string> data_files() {
        // A map sorted by path makes two snapshots comparable with ==, whatever order the
        // directory iterator happens to use.
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "data")) {
            const std::string name = entry.path().filename().string();
            // Looks for ".db" anywhere in the name, not just at the end, so that SQLite's
            // companion files such as x.db-wal and x.db-shm are left out as well.
            if (!entry.is_regular_file() || name.find(".db") != std::string::npos) continue;
            out[entry.path().string()] = test_support::read_file(entry.path());
        }
        return out;
    }
};

TEST_F(ExamplesService, UnprotectedListsShowsAndRendersWithTheMock) {
    start_with("");

    const auto [list_status, list] = call("GET", "/api/examples");
    ASSERT_EQ(list_status, "HTTP/1.1 200 OK") << list.dump();
    EXPECT_EQ(list["mock_available"], true);
    // Fatal on purpose: back() on an empty array is undefined.
    ASSERT_FALSE(list["examples"].empty());
    const json& last = list["examples"].back();
    EXPECT_EQ(last["id"], "biz-erp-demo");
    EXPECT_EQ(last["package"], "com.acme.gallery");
    // KEY was not answered here, so its default, payments_secret, fills {{KEY_NAME}}.
    EXPECT_EQ(last["needs"]["env"], json::parse(R"(["the secret payments_secret"])"));
    EXPECT_EQ(last["node_types"], json::parse(R"(["source", "http"])"));

    const auto [one_status, one] = call("GET", "/api/examples/biz-erp-demo");
    EXPECT_EQ(one_status, "HTTP/1.1 200 OK");
    EXPECT_EQ(one["id"], "biz-erp-demo");
    EXPECT_FALSE(one.contains("package"));
    // The id is matched with regard to case: the same letters in capitals are unknown.
    const auto [missing_status, missing] = call("GET", "/api/examples/BIZ-ERP-DEMO");
    EXPECT_EQ(missing_status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing, json::parse(R"({"ok": false, "error": "no example 'BIZ-ERP-DEMO'"})"));

    // The flow answer's sample record carries the time of the call.
    const json flow_before = call("GET", "/api/flow").second;
    const auto draft_before = call("GET", "/api/collab/draft");
    // Taken after the two reads above, so a file that those might create is not blamed on the
    // render.
    const auto files_before = data_files();

    const auto [status, rendered] =
        call("POST", "/api/examples/biz-erp-demo/render",
             R"({"values": {"HOOK": "orders", "KEY": "erp_hmac", "ERP_URL": "https://erp.acme.test"}})");
    ASSERT_EQ(status, "HTTP/1.1 200 OK") << rendered.dump();
    EXPECT_EQ(rendered["ok"], true);
    EXPECT_EQ(rendered["mock"], true);
    const json& flow = rendered["rendered"]["flow"];
    // Ids are prefixed with the example's id, so main becomes biz-erp-demo-main. Nodes, edges and
    // the ends of the edges follow the same scheme, which keeps the references intact.
    EXPECT_EQ(flow["flows"][0]["id"], "biz-erp-demo-main");
    // The HOOK answer is inserted as plain text, but the secret input turns into a ${secret:...}
    // reference that carries the name erp_hmac. Comparing the whole object also catches an
    // unexpected extra member.
    EXPECT_EQ(flow["nodes"][0], json::parse(R"({"id": "biz-erp-demo-src", "type": "source",
        "match": "webhook:orders", "secret": "${secret:erp_hmac}"})"));
    // The mock is in effect: the real-only answer gives way to its default.
    EXPECT_EQ(flow["nodes"][1]["url"], "https://erp.example.com/payments");
    EXPECT_EQ(flow["nodes"][1]["mock"], true);
    EXPECT_EQ(flow["nodes"][1]["mock_service"], "ex-erp");
    EXPECT_EQ(flow["edges"][0], json::parse(R"({"id": "biz-erp-demo-src-erp", "from": "biz-erp-demo-src",
        "to": "biz-erp-demo-erp"})"));
    EXPECT_EQ(rendered["rendered"]["secrets"], json::parse(R"(["erp_hmac"])"));
    EXPECT_EQ(rendered["rendered"]["sources"], json::parse(R"(["webhook:orders"])"));
    EXPECT_EQ(rendered["rendered"]["mocks"], kExample["mock"]["services"]);
    // The node to try is renamed along with the flow; a plain src would point at no rendered node.
    EXPECT_EQ(rendered["rendered"]["try"]["node"], "biz-erp-demo-src");

    // The input's pattern ^[a-z]+$ refuses "A B" for its capitals and its space. The message names
    // the input by its label, not by its key HOOK.
    const auto [bad_status, bad] = call("POST", "/api/examples/biz-erp-demo/render", R"({"values": {"HOOK": "A B"}})");
    EXPECT_EQ(bad_status, "HTTP/1.1 422 Unprocessable Entity");
    EXPECT_EQ(bad["error"], "Webhook name: 'A B' is not allowed here");
    const std::string empty = request("POST", "/api/examples/biz-erp-demo/render", bearer(), "");
    EXPECT_FALSE(empty.starts_with("HTTP/1.1 200")) << empty;

    // Nothing was stored: the flow, the draft and the data directory's
    // files (flow, draft, mocks.json, packages) are as they were.
    const json flow_after = call("GET", "/api/flow").second;
    EXPECT_EQ(flow_after["flow"], flow_before["flow"]);
    EXPECT_EQ(flow_after["version"], flow_before["version"]);
    // Compares the pair of status line and body, so a draft that appeared or vanished would show
    // up too.
    EXPECT_EQ(call("GET", "/api/collab/draft"), draft_before);
    EXPECT_EQ(data_files(), files_before);
}

TEST_F(ExamplesService, ProtectedEnvironmentRefusesTheMock) {
    start_with("environment:\n  name: prod\n  protected: true\n");

    const auto [list_status, list] = call("GET", "/api/examples");
    ASSERT_EQ(list_status, "HTTP/1.1 200 OK") << list.dump();
    EXPECT_EQ(list["mock_available"], false);

    // The body asks for the mock and also passes null for HOOK; the answer expected is the refusal
    // of the mock.
    const auto [refused_status, refused] =
        call("POST", "/api/examples/biz-erp-demo/render", R"({"mock": true, "values": {"HOOK": null}})");
    EXPECT_EQ(refused_status, "HTTP/1.1 422 Unprocessable Entity");
    EXPECT_EQ(refused["error"],
              "mock services are disabled in a protected environment: render with mock=false and fill in the real "
              "systems");

    // By default the mock is off here, so the real-only answer counts.
    const auto [status, rendered] =
        call("POST", "/api/examples/biz-erp-demo/render", R"({"values": {"ERP_URL": "https://erp.acme.test"}})");
    ASSERT_EQ(status, "HTTP/1.1 200 OK") << rendered.dump();
    EXPECT_EQ(rendered["mock"], false);
    EXPECT_EQ(rendered["rendered"]["flow"]["nodes"][1]["url"], "https://erp.acme.test/payments");
    // Without the mock the node must not carry the member at all, not even as false, and the list
    // of mocks is an empty object rather than null.
    EXPECT_FALSE(rendered["rendered"]["flow"]["nodes"][1].contains("mock"));
    EXPECT_EQ(rendered["rendered"]["mocks"], json::object());
}

}  // namespace
}  // namespace kelm::startup
