// A published app run through the built service: its flow action reaches the
// deployed flow source `app:{app id}/{flow}` on the engine's road and answers
// with the flow's record, a failing flow answers its reason, a record action
// stores into apps.db on disk and the data route reads it back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Two separate chains in one flow, so the failure of one cannot touch the other: `calc_in` to
// `calc` doubles the quantity, and `broken_in` to `boom` throws on each record. With `on_error`
// set to `fail` the error becomes the outcome that the caller sees.
const char* const kRuntimeFlow = R"({"nodes":[
    {"id":"calc_in","type":"source","match":"app:demo/calc"},
    {"id":"calc","type":"transform","script":"function transform(r) { r.total = r.qty * 2; return r; }"},
    {"id":"broken_in","type":"source","match":"app:demo/broken"},
    {"id":"boom","type":"transform","on_error":"fail","script":"function transform(r) { throw new Error('boom'); }"}],
  "edges":[{"id":"a","from":"calc_in","to":"calc"},{"id":"b","from":"broken_in","to":"boom"}]})";

// The `calc` action names no flow and still reaches `app:demo/calc`, so its own id stands in for
// the name, while `broken` spells its flow out. `${input.qty}` takes the value from the request's
// input. The form carries no schema of its own and only points at the collection.
const char* const kRuntimeApp = R"({"id": "demo", "title": "Demo",
  "collections": {"notes": {"title": "Notes",
                            "schema": {"type": "object", "properties": {"title": {"type": "string"}}}}},
  "sources": {"notes": {"type": "collection", "collection": "notes"}},
  "actions": {"calc": {"type": "flow", "params": {"qty": "${input.qty}"}},
              "broken": {"type": "flow", "flow": "broken"},
              "note": {"type": "collection_create", "collection": "notes", "success": "Saved."}},
  "pages": [{"id": "home", "title": "Home", "components": [
    {"id": "list", "type": "table", "source": "notes", "columns": [{"field": "title", "label": "Title"}]},
    {"id": "add", "type": "form", "action": "note", "roles": ["operator"],
     "schema_from": {"collection": "notes"}}]}]})";

class AppsRuntimeService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // A missing header end gives null and an unparsable body a discarded value, so neither throws
    // here.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // Characters 9 to 11 of the status line, as in `HTTP/1.1 422`; 0 for an answer too short to
    // hold them.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
        return request(method, path, bearer(), body);
    }
};

TEST_F(AppsRuntimeService, FlowActionsRecordsAndTheRuntimeView) {
    // The flow is on disk before the start, so the service comes up with it deployed and the test
    // needs no deploy call.
    fs::create_directories(dir / "data");
    { std::ofstream(dir / "data" / "flow.json") << kRuntimeFlow; }
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    const std::string saved = send("PUT", "/api/apps/demo", kRuntimeApp);
    ASSERT_EQ(status_of(saved), 200) << saved;
    // Saving stores a draft; the runtime view and the actions below are asked for only after this
    // publish.
    const std::string published = send("POST", "/api/apps/demo/publish", "{}");
    ASSERT_EQ(status_of(published), 200) << published;

    const std::string view = send("GET", "/api/apps/demo/runtime");
    ASSERT_EQ(status_of(view), 200) << view;
    const json app = body_of(view).at("app");
    // Component 1 is the `add` form. The string type is written only in the `notes` collection, so
    // finding it here proves that the view followed `schema_from`.
    EXPECT_EQ(app["pages"][0]["components"][1]["resolved_schema"]["properties"]["title"]["type"], "string");
    EXPECT_EQ(app["actions"]["calc"]["allowed"], true);

    // The value travels from the input through the `params` template into the record as `qty`, and
    // the script returns it as `total`: 21 * 2 = 42.
    const std::string done = send("POST", "/api/apps/demo/actions/calc", R"({"input": {"qty": 21}})");
    ASSERT_EQ(status_of(done), 200) << done;
    EXPECT_EQ(body_of(done)["record"]["total"], 42) << done;
    EXPECT_EQ(body_of(done)["record"]["_app"]["flow"], "calc");
    // The JSON parser stores a non-negative integer as unsigned, so this refuses a missing id, a
    // string and a negative number alike.
    EXPECT_TRUE(body_of(done)["invocation_id"].is_number_unsigned());

    const std::string failed = send("POST", "/api/apps/demo/actions/broken", "{}");
    // A flow that fails is told apart from a request that fails: the status is 422 and the body
    // still carries a `result`.
    EXPECT_EQ(status_of(failed), 422) << failed;
    EXPECT_EQ(body_of(failed)["result"], "failed");

    const std::string stored = send("POST", "/api/apps/demo/actions/note", R"({"input": {"title": "first"}})");
    ASSERT_EQ(status_of(stored), 200) << stored;
    EXPECT_EQ(body_of(stored)["message"], "Saved.");
    // Read through the `notes` source, which is bound to the collection of the same name. One
    // create was sent, so the total is exactly 1.
    const std::string rows = send("POST", "/api/apps/demo/data/notes", "");
    ASSERT_EQ(status_of(rows), 200) << rows;
    EXPECT_EQ(body_of(rows)["total"], 1);
    EXPECT_EQ(body_of(rows)["rows"][0]["title"], "first");
    // Checked while the service runs, so the database file exists before any shutdown work.
    EXPECT_TRUE(fs::exists(dir / "data" / "apps.db"));

    ::kill(pid, SIGTERM);
    // Standard error is added to the message because a bad exit leaves no HTTP answer to explain
    // it.
    EXPECT_EQ(wait_exit(60s), 0) << read_file(dir / "stderr");
}

}  // namespace
