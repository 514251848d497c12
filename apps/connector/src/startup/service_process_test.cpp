// The built service as a child process: it starts on a copy of the example
// configuration, serves, and shuts down in order on SIGINT and SIGTERM with
// an idle keep-alive client attached; each start-up failure that stops the
// service exits 1 with its first line.
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "db/db_test_support.hpp"
#include "printer/drivers/drivers_test_support.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/postgres_test_support.hpp"
#include "startup/startup_test_support.hpp"
#include "telemetry/history_writer.hpp"
#include "telemetry/telemetry_store.hpp"
#include "test_support/loopback_http_server.hpp"
#include "test_support/loopback_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::connect_to;
using kelm::startup::test_support::free_port;
using kelm::startup::test_support::read_file;

// The replayed history is from 2024: without this the retention task would
// remove it at start-up.
constexpr const char* kKeepAllHistory = "storage:\n  retention_days: 0\n";

class ServiceProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // A data.db holding one record per (machine id, unix ms) pair.
    void seed_history(const std::vector<std::pair<std::string, std::int64_t>>& records) {
        fs::create_directories(dir / "data");
        auto store = kelm::telemetry::TelemetryStore::open((dir / "data" / "data.db").string(), nullptr);
        ASSERT_TRUE(store) << store.error().chain();
        std::vector<kelm::telemetry::TelemetryRow> rows;
        for (const auto& [id, ms] : records) {
            kelm::core::CanonicalMachineData r;
            r.source = "history";
            r.machine.id = id;
            r.timestamp = kelm::core::Instant::from_unix_millis(ms);
            rows.push_back(kelm::telemetry::telemetry_row_from_record(r, nullptr).value());
        }
        ASSERT_TRUE(store->insert_batch(rows));
    }

    // A source "feed" injecting a record every 20 ms into a flow that ends
    // in the one sink `sink`.
    void inject_into(const std::string& sink) {
        fs::create_directories(dir / "data");
        std::ofstream(dir / "data" / "sources.runtime.json") << R"([{"kind":"inject","id":"feed","interval_ms":20,
            "payload":{"machine":{"id":"feed"},"source":"inject","status":{"state":"running"},
                       "timestamp":"2024-01-01T00:00:00Z"}}])";
        std::ofstream(dir / "data" / "flow.json") << fmt::format(R"({{"nodes":[
            {{"id":"in","type":"source","match":"inject:*"}},
            {{"id":"out","type":"sink","sink":"{}"}}],
          "edges":[{{"id":"a","from":"in","to":"out"}}]}})",
                                                                 sink);
    }

    // Connector settings that push to `url` through the durable queue and
    // replay the history of 2024-01-01; `extra` goes inside the section.
    static std::string backfill_settings(const std::string& url, const std::string& extra = "") {
        return fmt::format(
            "  push_endpoint: {}/ingest\n"
            "  hmac_secret: test-secret\n"
            "  push_queue:\n"
            "    enabled: true\n"
            "  backfill:\n"
            "    start: \"2024-01-01T00:00:00Z\"\n"
            "    end: \"2024-01-02T00:00:00Z\"\n"
            "{}",
            url, extra);
    }

};

// A script stuck inside the engine's own code (no time limit interrupts a
// search there) holds its lane past the drain, and the source's poll loop
// waits for room in that lane: the shutdown still ends, and the process
// with it, without tearing down what the lane still uses.
TEST_F(ServiceProcess, ALaneStuckPastTheDrainEndsWithTheProcess) {
    inject_into("storage");
    nlohmann::json flow = nlohmann::json::parse(read_file(dir / "data" / "flow.json"));
    flow["nodes"].push_back(
        {{"id", "stuck"},
         {"type", "transform"},
         {"script", "function transform(r) { const s = 'a'.repeat(5e6); "
                    "r.metadata.at = s.indexOf('a'.repeat(2e6) + 'b'); return r; }"}});
    flow["edges"] = nlohmann::json::array({{{"id", "a"}, {"from", "in"}, {"to", "stuck"}},
                                 {{"id", "b"}, {"from", "stuck"}, {"to", "out"}}});
    std::ofstream(dir / "data" / "flow.json") << flow.dump();
    start({write_config("", "  poll_interval_ms: 20\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // Records wait behind the stuck one.
    const auto queued = [&] {
        std::smatch m;
        const std::string status = get("/api/status", bearer());
        return std::regex_search(status, m, std::regex(R"("queue_depth":(\d+))")) && std::stoul(m[1]) >= 2;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!queued() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(queued()) << get("/api/status", bearer());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(120s), 0) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    EXPECT_NE(log.find("frame(s) abandoned"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir / "stderr"), "");
}

TEST_F(ServiceProcess, CtrlCAndTermBothShutDownInOrderWithAnIdleKeepAliveClient) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        start({write_config().string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

        // A keep-alive client that made one request and then stays idle.
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << read_file(dir / "stdout") << port;
        std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        const std::string answer(buf, static_cast<std::size_t>(n));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        // Answered by the API router, which tags every reply with its id.
        EXPECT_NE(answer.find("x-request-id: req_"), std::string::npos) << answer;

        ::kill(pid, sig);
        EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
        ::close(fd);

        std::string log = read_file(dir / "stdout");
        auto listening = log.find(fmt::format("HTTP server listening on 127.0.0.1:{}", port));
        auto starting = log.find("Starting connector 'example': 0 adapters, ");
        auto received = log.find("Received Ctrl+C — shutting down");
        auto stopped = log.find("Connector stopped (");
        auto complete = log.find("Shutdown complete");
        EXPECT_NE(starting, std::string::npos) << log;
        EXPECT_NE(listening, std::string::npos) << log;
        EXPECT_NE(received, std::string::npos) << log;
        EXPECT_NE(stopped, std::string::npos) << log;
        EXPECT_NE(complete, std::string::npos) << log;
        EXPECT_LT(starting, listening);
        EXPECT_LT(listening, received);
        EXPECT_LT(received, stopped);
        EXPECT_LT(stopped, complete);
        // The first start stored a token; the state directory holds it.
        EXPECT_EQ(read_file(dir / "data" / "api_token").size(), 65u);
    }
}

// The service itself serves the embedded dashboard: the root and a
// client-side route both get index.html.
TEST_F(ServiceProcess, ServesTheDashboardOutsideTheApi) {
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    for (const char* path : {"/", "/flows"}) {
        SCOPED_TRACE(path);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
        EXPECT_NE(answer.find("text/html"), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("<!doctype html>"), std::string::npos) << answer.substr(0, 300);
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
}

// With auth.oidc the provider client is built at start-up and reachable
// from the sign-in routes: a provider that is down sends the browser back
// to the sign-in page with the reason.
TEST_F(ServiceProcess, SingleSignOnClientIsBuiltAtStartUp) {
    const int dead = free_port();
    start({write_config(fmt::format("auth:\n"
                                    "  oidc:\n"
                                    "    issuer: http://127.0.0.1:{}\n"
                                    "    client_id: kelm\n"
                                    "    default_role: viewer\n",
                                    dead))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    EXPECT_NE(read_file(dir / "stdout").find("OIDC single sign-on enabled (auth.oidc)"), std::string::npos);
    const std::string config = get("/api/auth/config");
    EXPECT_TRUE(config.starts_with("HTTP/1.1 200")) << config;
    EXPECT_NE(config.find(fmt::format(R"("provider":"127.0.0.1:{}")", dead)), std::string::npos) << config;
    const std::string login = get("/api/auth/oidc/login");
    EXPECT_TRUE(login.starts_with("HTTP/1.1 302")) << login;
    EXPECT_NE(login.find("/?auth_error=Single+sign-on+is+unavailable%3A+cannot+reach+the+identity+provider+%28"),
              std::string::npos)
        << login;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
}

// Alerts raised while the later start-up steps run (high availability may
// wait seconds for its lease store) go to the channels: delivery is in place
// before the OPC UA server, the last of those steps, listens.
TEST_F(ServiceProcess, AlertDeliveryIsInPlaceBeforeTheLaterStartUpSteps) {
    start({write_config(fmt::format("telemetry:\n  alerts:\n    webhook_url: http://127.0.0.1:{}/webhook\n"
                                    "opcua_server:\n  enabled: true\n  anonymous: true\n  endpoint: "
                                    "opc.tcp://127.0.0.1:0\n",
                                    free_port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string out = read_file(dir / "stdout");
    const auto alerts = out.find("alerts: channels [webhook]");
    const auto opcua = out.find("OPC-UA server listening on");
    ASSERT_NE(alerts, std::string::npos) << out;
    ASSERT_NE(opcua, std::string::npos) << out;
    EXPECT_LT(alerts, opcua) << out;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

// The flow engine comes up with the service: on an empty data directory
// every store of the engine is created and the status reports the engine.
TEST_F(ServiceProcess, AnEmptyDataDirectoryGetsTheEngineAndEveryStore) {
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    for (const char* store : {"dedupe.db", "reconcile.db", "versions.db", "pipeline_traces.db"})
        EXPECT_TRUE(fs::is_regular_file(dir / "data" / store)) << store;
    // The flow was loaded before the service started listening.
    const std::string log = read_file(dir / "stdout");
    const auto ready = log.find("flow ready: ");
    EXPECT_NE(ready, std::string::npos) << log;
    EXPECT_LT(ready, log.find("HTTP server listening on")) << log;

    std::string token = read_file(dir / "data" / "api_token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    const std::string status = get("/api/status", fmt::format("Authorization: Bearer {}\r\n", token));
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
    EXPECT_NE(status.find("\"engine\":{"), std::string::npos) << status;
    // No OPC UA server configured: its object says so and nothing else.
    EXPECT_NE(status.find("\"opcua_server\":{\"enabled\":false}"), std::string::npos) << status;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
}

TEST_F(ServiceProcess, RunTimeSourcesAndConfiguredAdaptersComeBackOnEveryStart) {
    const std::string sources = R"([{"kind":"inject","id":"tick","payload":{"rpm":1}},)"
                                R"({"kind":"postgres","id":"q","query":"select 1"}])";
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "sources.runtime.json") << sources;
    // A configured adapter is built again on every start.
    const auto config = write_config(
        "adapters:\n  mtconnect:\n    enabled: true\n    devices:\n      - id: lathe\n        agent_url: "
        "http://127.0.0.1:5000\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        start({config.string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
        ::kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
        std::string log = read_file(dir / "stdout");
        EXPECT_NE(log.find("Loaded 2 runtime source(s) from"), std::string::npos) << log;
        // The PostgreSQL query cannot start without PostgreSQL; the skip
        // names its key.
        EXPECT_NE(log.find("Skipping persisted runtime source 'postgres:q': "), std::string::npos) << log;
        EXPECT_NE(log.find("MTConnect adapter 'mtconnect-main' starting: 1 device(s)"), std::string::npos) << log;
        EXPECT_NE(log.find("Starting connector 'example': 2 adapters, "), std::string::npos) << log;
        EXPECT_NE(log.find("Connector stopped ("), std::string::npos) << log;
        // Nothing the operator added is lost across the restart.
        std::string kept = read_file(dir / "data" / "sources.runtime.json");
        EXPECT_NE(kept.find("\"tick\""), std::string::npos) << kept;
        EXPECT_NE(kept.find("\"q\""), std::string::npos) << kept;
    }
}

TEST_F(ServiceProcess, FatalStartUpFailuresExitOneWithTheirFirstLine) {
    // Keeps the port taken for the bind failure.
    kelm::test_support::LoopbackSocket blocker({.backlog = 1});
    ASSERT_NE(blocker.port(), 0);
    const int taken = blocker.port();

    struct Case {
        std::string name;
        std::function<std::vector<std::string>()> args;
        std::string first_line;
        std::string cause = "";  // a line of the report after the first, when given
        std::string never_logged = "";  // a text that must not be in the output, when given
    };
    const std::vector<Case> cases = {
        {"missing configuration", [&] { return std::vector<std::string>{(dir / "missing.yaml").string()}; },
         fmt::format("Error: Failed to read config file '{}' (pass the path as the first argument; see "
                     "config.example.yaml)",
                     (dir / "missing.yaml").string())},
        {"port in use",
         [&] {
             port = taken;
             return std::vector<std::string>{write_config().string()};
         },
         fmt::format("Error: cannot bind HTTP server to 127.0.0.1:{}", taken)},
        {"OPC UA server",
         [&] {
             return std::vector<std::string>{
                 write_config(fmt::format("opcua_server:\n  enabled: true\n  anonymous: true\n  endpoint: "
                                          "opc.tcp://127.0.0.1:{}\n",
                                          taken))
                     .string()};
         },
         "Error: cannot start the OPC-UA server (opcua_server)",
         fmt::format("    0: opcua_server: cannot bind opc.tcp://127.0.0.1:{}", taken)},
        {"high availability, with the OPC UA server and alerts configured",
         [&] {
             return std::vector<std::string>{
                 write_config(fmt::format("nats:\n  enabled: true\n  url: nats://127.0.0.1:{}\n  devices:\n"
                                          "    - id: press-7\n      subject: kelmdesk.ingest.press7\n"
                                          "ha:\n  enabled: true\n  node_id: n1\n"
                                          "telemetry:\n  alerts:\n    webhook_url: http://127.0.0.1:9/webhook\n"
                                          "opcua_server:\n  enabled: true\n  anonymous: true\n  endpoint: "
                                          "opc.tcp://127.0.0.1:0\n",
                                          taken))
                     .string()};
         },
         fmt::format("Error: NATS connect failed (nats://127.0.0.1:{}): no answer within 10s", taken), "",
         "OPC-UA server listening"},
        {"identity stores",
         [&] {
             // An earlier start made the file; a directory in its place is
             // no database.
             for (const char* f : {"audit.db", "audit.db-wal", "audit.db-shm"}) fs::remove(dir / "data" / f);
             fs::create_directories(dir / "data" / "audit.db");
             return std::vector<std::string>{write_config().string()};
         },
         "Error: cannot open the identity stores (auth.db / audit.db)"},
        {"flow engine",
         [&] {
             for (const char* f : {"versions.db", "versions.db-wal", "versions.db-shm"}) fs::remove(dir / "data" / f);
             fs::create_directories(dir / "data" / "versions.db");
             return std::vector<std::string>{write_config().string()};
         },
         "Error: cannot start the flow engine (release management / versions.db)"},
        // Last: the source and the flow it feeds stay in the data folder.
        {"port in use while a source runs",
         [&] {
             for (const char* f : {"versions.db", "audit.db"}) fs::remove_all(dir / "data" / f);
             inject_into("storage");
             port = taken;
             return std::vector<std::string>{write_config().string()};
         },
         fmt::format("Error: cannot bind HTTP server to 127.0.0.1:{}", taken)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.args());
        EXPECT_EQ(wait_exit(60s), 1);
        std::string err = read_file(dir / "stderr");
        EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << err;
        if (!c.cause.empty()) EXPECT_NE(err.find("\n" + c.cause + "\n"), std::string::npos) << err;
        if (!c.never_logged.empty()) EXPECT_EQ((read_file(dir / "stdout") + err).find(c.never_logged), std::string::npos);
    }
    blocker.close();
}

// A value the configuration reader refuses is named by its key path, as
// --check-config names it.
TEST_F(ServiceProcess, AConfigurationValueOfTheWrongTypeIsNamedByItsKeyPath) {
    start({write_config("\nvars:\n  answer: 42\n").string()});
    EXPECT_EQ(wait_exit(60s), 1);
    const std::string err = read_file(dir / "stderr");
    EXPECT_TRUE(err.starts_with("Error: vars.answer: ")) << err;
}

// Another process of a parallel run takes the chosen port before the
// service binds it: the wait for the service starts it again on a new port.
TEST_F(ServiceProcess, APortTakenBeforeTheBindMovesTheServiceToANewOne) {
    const fs::path config = write_config();
    const int chosen = port;
    kelm::test_support::LoopbackSocket blocker({.port = static_cast<std::uint16_t>(chosen), .backlog = 1});
    ASSERT_NE(blocker.port(), 0);
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s));
    EXPECT_NE(port, chosen);
    EXPECT_TRUE(get("/api/health").starts_with("HTTP/1.1 200"));
    blocker.close();
}

TEST_F(ServiceProcess, StateDirectoryThatCannotBeCreatedStopsTheStartUp) {
    std::ofstream(dir / "file") << "x";
    std::string text = fmt::format("connector:\n  name: x\n  health_check_port: {}\n  data_dir: {}\n", port,
                                   (dir / "file" / "sub").string());
    std::ofstream(dir / "c.yaml") << text;
    start({(dir / "c.yaml").string()});
    EXPECT_EQ(wait_exit(60s), 1);
    EXPECT_TRUE(read_file(dir / "stderr").starts_with("Error: ")) << read_file(dir / "stderr");
}

// The retention task runs with the service: at start-up the rows older than
// `storage.retention_days` leave data.db, younger ones stay.
TEST_F(ServiceProcess, RetentionRemovesRowsOlderThanTheLimitFromARunningService) {
    const std::int64_t now = kelm::core::Instant::now().unix_millis();
    constexpr std::int64_t kDay = 86'400'000;
    seed_history({{"ancient", 0}, {"old", now - 10 * kDay}, {"edge", now - 3 * kDay}, {"young", now - kDay}});
    start({write_config("storage:\n  retention_days: 2\n").string()});
    ASSERT_TRUE(wait_for_output("Retention cleanup: removed 3 old records", 60s)) << read_file(dir / "stdout");
    kelm::db::testing::SideDb data((dir / "data" / "data.db").string());
    EXPECT_EQ(data.column("SELECT device_id FROM telemetry WHERE device_id IN ('ancient','old','edge','young')"),
              std::vector<std::string>{"young"});
    EXPECT_EQ(data.number(fmt::format("SELECT COUNT(*) FROM telemetry WHERE ts_ms < {}", now - 2 * kDay)), 0);
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
}

// A configured replay is what the API reports once the start-up began it.
TEST_F(ServiceProcess, BackfillStartedByTheServiceShowsInTheApi) {
    seed_history({{"m1", 1'704'067'200'000}, {"m2", 1'704'067'200'001}});
    kelm::net::testing::LoopbackHttpServer receiver([](const kelm::net::testing::SeenRequest&) {
        return kelm::net::testing::CannedReply{200, "{}"};
    });
    start({write_config(kKeepAllHistory, backfill_settings(receiver.url())).string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    ASSERT_TRUE(wait_for_output("Backfill replay started", 60s)) << read_file(dir / "stdout");
    // The replay of two rows may still run or be done; either way it
    // reports its window and, once done, both rows.
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
        answer = get("/api/backfill", bearer());
        if (answer.find(R"("replayed":2)") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"("start":"2024-01-01T00:00:00.000Z")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("end":"2024-01-02T00:00:00.000Z")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("replayed":2)"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("error":null)"), std::string::npos) << answer;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

// Store and forward across a crash: history replayed from data.db into the
// durable queue reaches the endpoint; the service is killed outright in the
// middle of the stream and started again; the replay resumes from its
// checkpoint and every record arrives at least once. Duplicates (rows sent
// but not yet acknowledged when the process died) are counted.
TEST_F(ServiceProcess, KilledMidStreamEveryRecordArrivesAtLeastOnce) {
    constexpr int kRecords = 3000;
    {
        std::vector<std::pair<std::string, std::int64_t>> records;
        for (int i = 0; i < kRecords; ++i) records.emplace_back(fmt::format("m{}", i), 1'704'067'200'000 + i);
        seed_history(records);
    }
    std::mutex mu;
    std::map<std::string, int> seen;
    int received = 0;
    kelm::net::testing::LoopbackHttpServer receiver([&](const kelm::net::testing::SeenRequest& req) {
        static const std::regex id(R"re("id":"(m[0-9]+)")re");
        std::smatch m;
        if (std::regex_search(req.body, m, id)) {
            std::lock_guard lock(mu);
            ++seen[m[1]];
            ++received;
        }
        std::this_thread::sleep_for(1ms);
        return kelm::net::testing::CannedReply{200, "{}"};
    });
    auto counts = [&] {
        std::lock_guard lock(mu);
        return std::pair<int, int>(received, static_cast<int>(seen.size()));
    };
    const auto config =
        write_config(kKeepAllHistory, backfill_settings(receiver.url(), "    max_records_per_sec: 1000\n")).string();

    start({config});
    ASSERT_TRUE(wait_for_output("Backfill replay started", 60s)) << read_file(dir / "stderr");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (counts().first < 500 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(counts().first, 500);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(wait_exit(10s), 128 + SIGKILL);
    EXPECT_LT(counts().second, kRecords) << "the stream ended before the kill";
    {
        kelm::db::testing::SideDb queue((dir / "data" / "push_queue.db").string());
        EXPECT_GT(queue.number("SELECT COUNT(*) FROM push_meta WHERE key LIKE 'backfill_cp2:%:ts'"), 0);
    }

    start({config});
    ASSERT_TRUE(wait_for_output("Backfill resuming from checkpoint", 60s)) << read_file(dir / "stdout");
    const auto all = std::chrono::steady_clock::now() + 120s;
    while (counts().second < kRecords && std::chrono::steady_clock::now() < all) std::this_thread::sleep_for(10ms);
    const auto [total, distinct] = counts();
    EXPECT_EQ(distinct, kRecords);
    const int duplicates = total - distinct;
    RecordProperty("duplicates", duplicates);
    std::cout << "records " << kRecords << ", deliveries " << total << ", duplicates " << duplicates << "\n";
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
}

// The same crash with the records flowing through a flow: an inject source
// fires every millisecond into a flow whose transform gives each record an id
// of its own and whose sink node pushes. A record is acknowledged once the
// durable queue holds it, so every record the endpoint saw before the kill or
// the queue still held after it arrives once the service runs again.
// Duplicates (rows sent but not yet removed when the process died) are counted.
TEST_F(ServiceProcess, KilledMidFlowEveryQueuedPushArrivesAtLeastOnce) {
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "sources.runtime.json") << R"([{"kind":"inject","id":"feed","interval_ms":1,
        "payload":{"machine":{"id":"feed"},"source":"inject","status":{"state":"running"},
                   "timestamp":"2024-01-01T00:00:00Z"}}])";
    std::ofstream(dir / "data" / "flow.json") << R"({"nodes":[
        {"id":"in","type":"source","match":"inject:*"},
        {"id":"tag","type":"transform",
         "script":"function transform(r) { r.metadata = {uid: Date.now() + '-' + Math.random()}; return r; }"},
        {"id":"out","type":"sink","sink":"push"}],
      "edges":[{"id":"a","from":"in","to":"tag"},{"id":"b","from":"tag","to":"out"}]})";

    static const std::regex uid_pattern(R"re("uid":"([^"]+)")re");
    auto uids_in = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::sregex_iterator it(text.begin(), text.end(), uid_pattern), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    };
    std::mutex mu;
    std::map<std::string, int> seen;
    int received = 0;
    std::atomic<bool> slow{true};
    kelm::net::testing::LoopbackHttpServer receiver([&](const kelm::net::testing::SeenRequest& req) {
        const auto uids = uids_in(req.body);
        {
            std::lock_guard lock(mu);
            for (const auto& uid : uids) ++seen[uid];
            received += static_cast<int>(uids.size());
        }
        // Slower than the source until the kill, so that the queue holds rows
        // then. After it, as fast as it can: a backlog that kept growing
        // behind a slow receiver would only lengthen the orderly stop's last
        // deliveries (twenty seconds of them).
        if (slow) std::this_thread::sleep_for(5ms);
        return kelm::net::testing::CannedReply{200, "{}"};
    });
    auto deliveries = [&] {
        std::lock_guard lock(mu);
        return received;
    };
    const std::string connector = fmt::format(
        "  poll_interval_ms: 1\n"
        "  push_endpoint: {}/ingest\n"
        "  hmac_secret: test-secret\n"
        "  push_queue:\n"
        "    enabled: true\n",
        receiver.url());
    const auto config = write_config("", connector).string();

    start({config});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (deliveries() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(deliveries(), 200) << read_file(dir / "stdout");
    ::kill(pid, SIGKILL);
    ASSERT_EQ(wait_exit(10s), 128 + SIGKILL);
    slow = false;

    std::set<std::string> acknowledged;
    {
        std::lock_guard lock(mu);
        for (const auto& [uid, n] : seen) acknowledged.insert(uid);
    }
    std::size_t queued = 0;
    {
        kelm::db::testing::SideDb queue((dir / "data" / "push_queue.db").string());
        for (const auto& payload : queue.column("SELECT payload FROM push_queue"))
            for (const auto& uid : uids_in(payload)) queued += acknowledged.insert(uid).second ? 1 : 0;
    }
    EXPECT_GT(queued, 0u) << "the queue was empty at the kill";

    start({config});
    // The queue drains while the service is still starting; the stop below
    // is an orderly one only once the service catches Ctrl+C, from the
    // listener's announcement on.
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    auto missing = [&] {
        std::lock_guard lock(mu);
        std::size_t n = 0;
        for (const auto& uid : acknowledged) n += seen.contains(uid) ? 0 : 1;
        return n;
    };
    const auto all = std::chrono::steady_clock::now() + 60s;
    while (missing() > 0 && std::chrono::steady_clock::now() < all) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(missing(), 0u) << "of " << acknowledged.size() << " acknowledged";
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    int duplicates = 0;
    {
        std::lock_guard lock(mu);
        for (const auto& uid : acknowledged) duplicates += std::max(seen[uid] - 1, 0);
    }
    RecordProperty("duplicates", duplicates);
    std::cout << "acknowledged " << acknowledged.size() << " (" << queued << " queued at the kill), duplicates "
              << duplicates << "\n";
}

// A configured PostgreSQL sink (scripts/peers/postgres.sh) opens with the
// service; its batches wait for an interval longer than the run, so the rows
// the flow delivered reach the table through the ordered shutdown's flush.
TEST_F(ServiceProcess, ConfiguredPostgresSinkOpensAndIsFlushedAtShutdown) {
    if (!kelm::postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
    auto env = kelm::postgres::testing::start_peer();
    ASSERT_TRUE(env.contains("PG_PEER_PORT")) << "peer script failed";
    struct StopPeer {
        std::map<std::string, std::string>& env;
        ~StopPeer() { kelm::postgres::testing::stop_peer(env); }
    } stop_peer{env};
    kelm::postgres::PostgresConfig section;
    section.enabled = true;
    section.url = fmt::format("postgres://{}:{}@127.0.0.1:{}/postgres", env["PG_PEER_USER"], env["PG_PEER_PASSWORD"],
                              env["PG_PEER_PORT"]);
    section.sslmode = kelm::postgres::PostgresSslMode::disable;
    auto pool = kelm::postgres::build_postgres_config(section);
    ASSERT_TRUE(pool) << pool.error().chain();
    // The first column of the first row as a number; 0 for a command.
    auto number = [&](const char* sql) {
        auto conn = pool->get();
        if (!conn) return -1L;
        PGresult* r = PQexec(conn->native(), sql);
        long out = -1;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = std::stol(PQgetvalue(r, 0, 0));
        if (PQresultStatus(r) == PGRES_COMMAND_OK) out = 0;
        PQclear(r);
        return out;
    };
    ASSERT_EQ(number("CREATE TABLE machine_data (id bigserial PRIMARY KEY, data jsonb NOT NULL)"), 0);

    inject_into("postgres");
    const std::string postgres = fmt::format(
        "postgres:\n"
        "  enabled: true\n"
        "  url: {}\n"
        "  sslmode: disable\n"
        "  sink_table: public.machine_data\n"
        "  sink_batch:\n"
        "    sink_batch_rows: 100000\n"
        "    sink_batch_interval_ms: 600000\n",
        section.url);
    start({write_config(postgres, "  poll_interval_ms: 20\n").string()});
    ASSERT_TRUE(wait_for_output("PostgreSQL sink ready → public.machine_data (lazy connect)", 60s))
        << read_file(dir / "stdout") << read_file(dir / "stderr");
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(number("SELECT count(*) FROM machine_data"), 0) << "written before the shutdown";

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    EXPECT_EQ(log.find("Postgres sink unavailable"), std::string::npos) << log;
    EXPECT_GT(number("SELECT count(*) FROM machine_data WHERE data->'machine'->>'id' = 'feed'"), 0) << log;
}

// The storage sink's rows go through the history writer that start-up runs:
// they show in the history API while the service runs, and what the writer
// still held is in data.db once the service has shut down.
TEST_F(ServiceProcess, StoredRecordsGoThroughTheHistoryWriterAndAreWrittenOutAtShutdown) {
    inject_into("storage");
    start({write_config(kKeepAllHistory, "  poll_interval_ms: 20\n").string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    std::size_t seen = 0;
    for (int i = 0; i < 300 && seen < 5; ++i) {
        seen = history_count("feed");
        if (seen < 5) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(seen, 5u) << read_file(dir / "stdout");

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    EXPECT_EQ(log.find("Local history writer"), std::string::npos) << log;
    EXPECT_EQ(log.find("sink flush did not finish"), std::string::npos) << log;
    auto store = kelm::telemetry::TelemetryStore::open((dir / "data" / "data.db").string(), nullptr);
    ASSERT_TRUE(store) << store.error().chain();
    const auto rows = store->device_latest("feed", 100000);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_GE(rows->size(), seen);
}

// A configured printer runs before the API listens: a job through the API
// reaches the emulated printer, lands in the job log, and the service still
// shuts down in order.
TEST_F(ServiceProcess, PrintsThroughTheApiToAConfiguredPrinter) {
    kelm::printer::drivers::testing::ZplPrinter zpl;
    kelm::printer::drivers::testing::PeerEmulator peer(std::ref(zpl));
    start({write_config(fmt::format("printers:\n"
                                    "  - id: z1\n"
                                    "    protocol: zebra\n"
                                    "    transport: {{kind: tcp, host: 127.0.0.1, port: {}}}\n",
                                    peer.port()))
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string log = read_file(dir / "stdout");
    const auto printers = log.find("Printers: 1 configured");
    EXPECT_NE(printers, std::string::npos) << log;
    EXPECT_LT(printers, log.find("flow ready: ")) << log;
    EXPECT_TRUE(fs::is_regular_file(dir / "data" / "printer_jobs.db"));

    const std::string answer =
        request("POST", "/api/printers/z1/jobs", bearer(), R"({"message":"SHIPLBL","fields":{"1":"SO-1001"}})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\"confirmation\":\"sent\""), std::string::npos) << answer;
    EXPECT_TRUE(zpl.wait_for_jobs(1));
    {
        std::lock_guard lock(zpl.mutex);
        EXPECT_EQ(zpl.jobs, (std::vector<std::string>{"^XA^XFE:SHIPLBL.ZPL^FS^FN1^FDSO-1001^FS^PQ1^XZ"}));
    }
    const std::string jobs = get("/api/printers/jobs", bearer());
    EXPECT_TRUE(jobs.starts_with("HTTP/1.1 200")) << jobs;
    EXPECT_NE(jobs.find("SO-1001"), std::string::npos) << jobs;

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << read_file(dir / "stderr");
    EXPECT_NE(read_file(dir / "stdout").find("Shutdown complete"), std::string::npos);
}

}  // namespace
