// The interface documents of an instance with flows, event types, a
// published app and a mock service, fetched through the real router and
// HTTP server on loopback, accepted by the standard validators
// (scripts/peers/apidoc.sh).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "apps/store/apps_file.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "core/peer_script_test_support.hpp"

namespace kelm::api::routes {
namespace {

namespace bhttp = boost::beast::http;
using nlohmann::json;

// Keeps the apps store, the HTTP calls and the validator script together for one end-to-end check.
// Documents are fetched as text, written to a temporary directory and handed to the script as file
// paths, so the validators read the bytes the server sent.
class InterfaceDocumentValidators : public testing::EngineOverHttp {
protected:
    void SetUp() override {
        EngineOverHttp::SetUp();
        // The apps store sits in a slot shared by the whole process. A fresh in-memory store goes
        // in before the server starts, so no request can meet an app left by an earlier test.
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
        start();
    }
    void TearDown() override {
        EngineOverHttp::TearDown();
        // The engine stops first, then the slot is emptied, so the app published here does not
        // reach the next test.
        apps::AppsFile::shared_slot().replace(apps::AppsFile::memory());
    }
    std::string fetch(const std::string& target) {
        auto res = call(bhttp::verb::get, target);
        // A status other than 200 marks the test failed, but the body is still returned and the
        // test goes on.
        EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
        return res.body();
    }
    int put(const std::string& target, const json& body) {
        auto res = call(bhttp::verb::put, target, body.dump());
        EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
        return res.result_int();
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = files_.path() / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the script opens it.
        std::ofstream(path) << text;
        return path;
    }
    // The validator's status; its findings go to the test's output.
    int validate(const std::vector<std::string>& args) {
        std::vector<std::string> argv{core::test_support::peer_script("apidoc.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto [status, text] = core::test_support::run_script(argv);
        // Status 77 means the validators are not installed. It is passed back without a failure so
        // that the caller can skip.
        if (status != 0 && status != 77) ADD_FAILURE() << text;
        return status;
    }
    secrets::testing::TempDir files_;
};

TEST_F(InterfaceDocumentValidators, AcceptBothDocumentsOfARichInstance) {
    // The event type comes first because the flow nodes below name it. Its schema has its own
    // `$schema` and `$id`, and a sensitive field both at the top level and inside array items.
    put("/api/events/payment.received",
        json::parse(R"({"title":"Payment received","description":"A payment came in","owner":"finance","object":"payment",
          "schema":{"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:mine","type":"object",
            "required":["amount"],"properties":{"amount":{"type":"number"},"email":{"type":"string","x-sensitive":true},
            "lines":{"type":"array","items":{"type":"object","properties":{"sku":{"type":"string","x-sensitive":true}}}}}},
          "example":{"amount":12.5}})"));
    put("/api/mocks/erp", json::parse(R"({"endpoints":[{"method":"GET","path":"/orders/{id}","response":{"body":{"ok":true}}}]})"));
    put("/api/apps/desk", apps::testing::valid_app("desk", "Desk"));
    EXPECT_EQ(call(bhttp::verb::post, "/api/apps/desk/publish").result_int(), 200);

    auto live = std::make_shared<pipeline::executor::LiveFlow>();
    live->version = 4;
    live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(R"({
      "flows":[{"id":"pay","name":"Payments"},{"id":"off","name":"Off","disabled":true}],
      "nodes":[
        {"id":"in","type":"webhook","flow":"pay","match":"webhook:doku","name":"doku"},
        {"id":"check","type":"validate","flow":"pay","schema":"payment.received"},
        {"id":"wrap","type":"event","flow":"pay","event_type":"payment.received","label":"Wrap"},
        {"id":"push","type":"source","flow":"pay","match":"ingest:line-1:m.01"},
        {"id":"idle","type":"event","flow":"off","event_type":"payment.received"},
        {"id":"note","type":"comment","flow":"pay"}],
      "edges":[{"id":"e1","from":"in","to":"check"},{"id":"e2","from":"check","to":"wrap"},
               {"id":"e3","from":"push","to":"check"}]})"));
    // The flow is put straight into the engine's state, with no deploy call.
    bench_->engine->flow_state().publish(live);

    const std::string openapi = fetch("/api/openapi/published");
    const std::string yaml = fetch("/api/openapi/published.yaml");
    const std::string asyncapi = fetch("/api/events/asyncapi");
    // The operation's name joins the event type and the node id, here `payment.received` and
    // `wrap`. Finding it shows that the live flow reached the document before the validators judge
    // it.
    ASSERT_TRUE(json::parse(asyncapi)["operations"].contains("produce.payment.received.wrap"));

    const int status = validate({"openapi", write("openapi.json", openapi).string(), write("openapi.yaml", yaml).string()});
    // The skip leaves the test at once, so the AsyncAPI document is not validated either.
    if (status == 77) GTEST_SKIP() << "the validators are not installed (scripts/install-deps.sh)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(validate({"asyncapi", write("asyncapi.json", asyncapi).string()}), 0);
}

}  // namespace
}  // namespace kelm::api::routes
