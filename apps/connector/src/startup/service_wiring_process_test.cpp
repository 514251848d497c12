// What start-up hands the flow engine, seen through the running service:
// webhook secrets resolved from the environment and the local secrets file,
// printer warnings from the running registry, the push target's asset
// stamp and thinning from the mapping table and `connector.preprocess`, and
// the lane threads the engine's scripts run on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "flow/model/lane_hash.hpp"
#include "sandbox/js_pool.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "sources/webhook/webhook_test_support.hpp"
#include "startup/startup_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::sources::webhook::test_support::openssl_hmac_hex;
using kelm::startup::test_support::read_file;

constexpr const char* kMasterKey = "process-test-master-key-0123456789";
constexpr const char* kHookSecret = "hook-signing-secret";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ServiceWiring : public kelm::startup::test_support::ServiceProcessTest {
protected:
    std::string deploy(const std::string& flow) {
        return request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{}}})", flow));
    }

    // plant:* -> a JavaScript transform that fails its record on error -> the hub.
    std::string deploy_script(const std::string& script) {
        return deploy(fmt::format(R"({{"nodes":[{{"id":"in","type":"source","match":"plant:*"}},
            {{"id":"f","type":"transform","on_error":"fail","script":{}}},
            {{"id":"out","type":"sink","sink":"hub"}}],
            "edges":[{{"id":"e1","from":"in","to":"f"}},{{"id":"e2","from":"f","to":"out"}}]}})",
                                  nlohmann::json(script).dump()));
    }

    std::string post_hook(const std::string& body, const std::string& signing_key) {
        return request("POST", "/api/hooks/orders",
                       fmt::format("X-Signature: sha256={}\r\n", openssl_hmac_hex(signing_key, body)), body);
    }

    void stop() {
        ::kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    }
};

std::string hook_flow(const std::string& secret_setting) {
    return fmt::format(
        R"({{"nodes":[{{"id":"hook","type":"source","match":"webhook:orders",
             "webhook":{{"signature":{{"scheme":"hmac_sha256","header":"X-Signature","prefix":"sha256=",
                                     "secret":"{}"}}}}}}],
           "edges":[]}})",
        secret_setting);
}

// A signed webhook deploys with its secret from the service's environment or
// from the local secrets file; the deployed hook admits a request signed
// with that secret and refuses one signed with another. A secret that
// resolves to nothing refuses the deploy.
TEST_F(ServiceWiring, SignedWebhookSecretsResolveFromTheEnvironmentAndTheSecretsFile) {
    struct Case {
        const char* name;
        std::string setting;
        bool in_secrets_file;
        bool deploys;
    };
    const std::vector<Case> cases = {
        {"environment", "${KELM_TEST_HOOK_SECRET}", false, true},
        {"secrets file", "${secret:hook}", true, true},
        {"unset environment variable", "${KELM_TEST_HOOK_UNSET}", false, false},
        {"missing secret", "${secret:absent}", true, false},
    };
    const std::string body = R"({"order":42})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        if (c.in_secrets_file) {
            start({"secret", "set", "hook", "--data-dir", (dir / "data").string()},
                  {{"KELM_MASTER_KEY", kMasterKey}, {"KELM_SECRET_VALUE", kHookSecret}});
            ASSERT_EQ(wait_exit(60s), 0) << read_file(dir / "stderr");
            ASSERT_TRUE(fs::exists(dir / "data" / "secrets.enc"));
        }
        start({write_config().string()}, {{"KELM_MASTER_KEY", kMasterKey}, {"KELM_TEST_HOOK_SECRET", kHookSecret}});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

        const std::string deployed = deploy(hook_flow(c.setting));
        if (!c.deploys) {
            EXPECT_TRUE(deployed.starts_with("HTTP/1.1 422")) << deployed;
            EXPECT_NE(deployed.find("the webhook secret"), std::string::npos) << deployed;
            stop();
            continue;
        }
        ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
        const std::string accepted = post_hook(body, kHookSecret);
        EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200")) << accepted;
        const std::string refused = post_hook(body, "not-the-secret");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
        EXPECT_NE(refused.find("invalid signature"), std::string::npos) << refused;
        stop();
    }
}

// Start-up gives the engine its lane threads, and a JavaScript transform
// runs on its lane's thread: two machines on one lane but on different pool
// workers meet the same script globals there (on the workers each would
// count alone). The script fails the second record it sees, which the
// second machine's caller hears.
TEST_F(ServiceWiring, ScriptsRunOnTheLaneThreadsStartUpGives) {
    constexpr std::uint64_t kLanes = 4;  // `executor.workers` by default
    const std::string a = "M0";
    std::string b;
    for (int i = 1; b.empty(); ++i) {
        const std::string id = "M" + std::to_string(i);
        if (kelm::pipeline::model::lane_hash("plant", id) % kLanes == kelm::pipeline::model::lane_hash("plant", a) % kLanes &&
            kelm::sandbox::JsWorkerPool::worker_of(id) != kelm::sandbox::JsWorkerPool::worker_of(a))
            b = id;
    }
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string deployed = deploy_script(
        "let seen = 0; function transform(r) { seen += 1; if (seen > 1) throw new Error('shared globals'); return r; }");
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    const auto ingest = [&](const std::string& machine) {
        return request("POST", "/api/ingest/plant/" + machine + "?wait_ms=30000", bearer(),
                       fmt::format(R"({{"source":"plant","timestamp":"2026-12-20T00:00:00Z","machine":{{"id":"{}"}},)"
                                   R"("status":{{"state":"running"}}}})",
                                   machine));
    };
    const std::string first = ingest(a);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    const std::string second = ingest(b);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 422")) << second;
    EXPECT_NE(second.find("shared globals"), std::string::npos) << second;
    stop();
}

// The running service counts what the engine allocates outside its heap
// against a lane script's memory limit: a string far past it fails the
// record with the memory text instead of being built.
TEST_F(ServiceWiring, ALaneScriptsMemoryLimitCountsTheEnginesOwnAllocations) {
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string deployed =
        deploy_script("function transform(r) { r.at = 'x'.repeat(2 ** 29).indexOf('y'); return r; }");
    ASSERT_TRUE(deployed.starts_with("HTTP/1.1 200")) << deployed;
    const std::string answer = request(
        "POST", "/api/ingest/plant/M1?wait_ms=30000", bearer(),
        R"({"source":"plant","timestamp":"2026-12-20T00:00:00Z","machine":{"id":"M1"},"status":{"state":"running"}})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 422")) << answer;
    EXPECT_NE(answer.find("script exceeded the memory limit of 8MB"), std::string::npos) << answer;
    EXPECT_EQ(read_file(dir / "stdout").find("not counted against"), std::string::npos);
    stop();
}

// Deploy warnings about printer nodes come from the running registry: a
// configured printer and a line one of them is on give none.
TEST_F(ServiceWiring, PrinterNodeWarningsAskTheRunningRegistry) {
    kelm::printer::drivers::testing::ZplPrinter zpl;
    kelm::printer::drivers::testing::PeerEmulator peer(std::ref(zpl));
    start({write_config(fmt::format("printers:\n"
                                    "  - id: z1\n"
                                    "    protocol: zebra\n"
                                    "    line: L1\n"
                                    "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n",
                                    peer.port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string answer = deploy(R"({"nodes":[{"id":"in","type":"source","match":"plc:*"},
        {"id":"known","type":"printer","printer":"z1","message":"M"},
        {"id":"ghost","type":"printer","printer":"ghost","message":"M"},
        {"id":"on_line","type":"printer","line":"L1","message":"M"},
        {"id":"off_line","type":"printer","line":"L9","message":"M"}],
      "edges":[{"id":"a","from":"in","to":"known"},{"id":"b","from":"in","to":"ghost"},
               {"id":"c","from":"in","to":"on_line"},{"id":"d","from":"in","to":"off_line"}]})");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("printer 'ghost' is not configured on this connector: the node fails until it is added"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("no enabled printer is on line 'L9' yet: the node fails until one is added"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("printer 'z1'"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("line 'L1'"), std::string::npos) << answer;
    stop();
}

// Start-up installs the line-assurance engine behind the printers: a print
// its printer does not confirm is reported by the engine, and the printer's
// first good job counts as no state change.
TEST_F(ServiceWiring, LineAssuranceJudgesTheConfiguredPrintersJobs) {
    kelm::printer::drivers::testing::ZplPrinter zpl;
    kelm::printer::drivers::testing::PeerEmulator peer(std::ref(zpl));
    start({write_config(fmt::format("printers:\n"
                                    "  - id: z1\n"
                                    "    protocol: zebra\n"
                                    "    line: L1\n"
                                    "    verify: {{method: printer}}\n"
                                    "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n",
                                    peer.port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string answer = request("POST", "/api/printers/z1/jobs", bearer(), R"({"message":"SHIPLBL"})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\"verify\":\"unverified\""), std::string::npos) << answer;
    EXPECT_TRUE(wait_for_output("print verification failed on L1 (printer z1, job 1): not_confirmed \u2014 "
                                "the printer confirmed only 'sent' (a verified print needs 'printed')",
                                30s))
        << read_file(dir / "stdout");
    stop();
    kelm::db::testing::SideDb side((dir / "data" / "printer_jobs.db").string());
    EXPECT_EQ(side.number("SELECT count(*) FROM printer_events"), 0);
}

// What a flow pushes carries the asset id of the tag mapping table and is
// thinned as `connector.preprocess` says: with aggregation only, the
// endpoint receives the window summaries.
TEST_F(ServiceWiring, PushedRecordsAreStampedFromTheMappingTableAndAggregated) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "mapping.json") << R"({"entries":{"inject:feed:level":{"asset_id":"A-7"}}})";
    std::ofstream(dir / "data" / "sources.runtime.json") << R"([{"kind":"inject","id":"feed","interval_ms":20,
        "payload":{"machine":{"id":"feed"},"source":"inject","status":{"state":"running"},
                   "timestamp":"2024-01-01T00:00:00Z"}}])";
    // Each record is stamped with the time it passes, so aggregation
    // windows close as the service runs.
    std::ofstream(dir / "data" / "flow.json") << R"({"nodes":[
        {"id":"in","type":"source","match":"inject:*"},
        {"id":"now","type":"transform",
         "script":"function transform(r) { r.timestamp = new Date().toISOString(); r.metadata = {level: 3}; return r; }"},
        {"id":"out","type":"sink","sink":"push"}],
      "edges":[{"id":"a","from":"in","to":"now"},{"id":"b","from":"now","to":"out"}]})";
    std::mutex mu;
    std::vector<std::string> bodies;
    kelm::net::testing::LoopbackHttpServer receiver([&](const kelm::net::testing::SeenRequest& req) {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        return kelm::net::testing::CannedReply{200, "{}"};
    });
    auto summary_seen = [&] {
        std::lock_guard lock(mu);
        for (const auto& b : bodies)
            if (b.find("\"aggregate\"") != std::string::npos) return true;
        return false;
    };
    start({write_config("", fmt::format("  poll_interval_ms: 5\n"
                                        "  push_endpoint: {}/ingest\n"
                                        "  hmac_secret: test-secret\n"
                                        "  push_queue:\n"
                                        "    enabled: true\n"
                                        "  preprocess:\n"
                                        "    aggregation:\n"
                                        "      interval_secs: 1\n"
                                        "      mode: agg\n",
                                        receiver.url()))
               .string()});
    ASSERT_TRUE(wait_until(summary_seen, 60s)) << read_file(dir / "stdout");
    {
        std::lock_guard lock(mu);
        for (const auto& b : bodies) {
            // Every record pushed carries the mapped asset; the raw records
            // are held back, so only the first (a new status) and summaries
            // are sent.
            EXPECT_NE(b.find(R"("resolved_asset_id":"A-7")"), std::string::npos) << b;
        }
    }
    stop();
}

}  // namespace
