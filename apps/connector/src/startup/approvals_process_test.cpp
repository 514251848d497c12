// Approvals as start-up wires them, seen through the running service: the
// approve node parks in `approvals.db`, an operator's decision over the API
// hands the record back at once, it continues carrying the decision, and
// the approval outlives a restart.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Checks the decision the approved record carries on.
constexpr const char* kApprovedType = R"({
  "name": "order.approved",
  "description": "The decision on an approved order",
  "owner": "Finance",
  "schema": {"type": "object", "required": ["decision", "by"],
             "properties": {"decision": {"const": "approved"}, "by": {"type": "string"}}},
  "example": {"decision": "approved", "by": "someone"}
})";

class ApprovalsService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    std::string token(const std::string& name, const std::string& role) {
        const auto made =
            body_of(request("POST", "/api/auth/tokens", bearer(), json{{"name", name}, {"role", role}}.dump()));
        return fmt::format("Authorization: Bearer {}\r\n", made.value("token", ""));
    }
    void start_service() {
        start({config_.string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }
    fs::path config_;
};

TEST_F(ApprovalsService, ParkDecideResumeAndRestart) {
    fs::create_directories(dir / "data" / "events");
    std::ofstream(dir / "data" / "events" / "order.approved.json") << kApprovedType;
    // The worker's sweep stays out of the way: a sweep that meets the
    // approval still queued hands it over too, which counts a second
    // attempt beside the decision's own hand-over checked below.
    config_ = write_config("\nfinance:\n  approvals:\n    sweep_secs: 3600\n");
    start_service();

    const json flow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
        {"id":"a","type":"approve","title":"Pay ${order}","key":"${order}","role":"editor","amount":"total"},
        {"id":"v","type":"validate","schema":"order.approved","path":"_approval"}],
      "edges":[{"id":"e1","from":"src","to":"a"},{"id":"e2","from":"a","to":"v"}]})");
    const std::string deployed = request("PUT", "/api/flow", bearer(), json{{"flow", flow}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;

    const std::string ingested = request("POST", "/api/ingest/orders/web", bearer(), R"({"order":"A-1","total":12.5})");
    ASSERT_EQ(status_of(ingested), 200) << ingested;
    // The same key again is absorbed by the waiting approval.
    ASSERT_EQ(status_of(request("POST", "/api/ingest/orders/web", bearer(), R"({"order":"A-1","total":12.5})")), 200);

    const std::string viewer = token("line-viewer", "viewer");
    const std::string op = token("line-op", "operator");
    const std::string editor = token("line-editor", "editor");
    const json listed = body_of(get("/api/approvals", viewer));
    ASSERT_EQ(listed.value("total", 0), 1) << listed.dump();
    const json item = listed["items"][0];
    const auto id = item["id"].get<std::int64_t>();
    EXPECT_EQ(item["title"], "Pay A-1");
    EXPECT_EQ(item["amount"], 12.5);
    EXPECT_EQ(item["pipeline"], "orders:web");
    EXPECT_EQ(item["can_decide"], false);
    EXPECT_EQ(body_of(get(fmt::format("/api/approvals/{}", id), viewer))["value"],
              (json{{"order", "A-1"}, {"total", 12.5}}));

    // A viewer never reaches the route; an operator below editor is refused by the body.
    EXPECT_EQ(status_of(request("POST", fmt::format("/api/approvals/{}/approve", id), viewer, "{}")), 403);
    const std::string refused = request("POST", fmt::format("/api/approvals/{}/approve", id), op, "{}");
    EXPECT_EQ(status_of(refused), 403) << refused;
    EXPECT_EQ(body_of(refused)["code"], "not_an_approver");

    const std::string approved = request("POST", fmt::format("/api/approvals/{}/approve", id), editor, "{}");
    ASSERT_EQ(status_of(approved), 200) << approved;
    EXPECT_EQ(body_of(approved)["approval"]["decided_by"], "line-editor");

    // Handed back at once; the validate node after it passes only a record
    // carrying the approved decision.
    json after;
    do {
        after = body_of(get(fmt::format("/api/approvals/{}", id), viewer));
        std::this_thread::yield();
    } while (after.value("resume", "") == "queued" || after.value("resume", "") == "running");
    EXPECT_EQ(after["resume"], "done") << after.dump();
    EXPECT_EQ(after["resume_attempts"], 1);
    EXPECT_EQ(body_of(get("/api/approvals?status=all", viewer))["total"], 1);

    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(60s), 0) << read_file(dir / "stdout") << read_file(dir / "stderr");
    ASSERT_TRUE(fs::exists(dir / "data" / "approvals.db"));
    start_service();
    const json again = body_of(get("/api/approvals?status=all", bearer()));
    ASSERT_EQ(again.value("total", 0), 1) << again.dump();
    EXPECT_EQ(again["items"][0]["status"], "approved");
    EXPECT_EQ(again["items"][0]["resume"], "done");
}

}  // namespace
