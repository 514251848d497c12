// Two real service processes sharing one lease in a real nats-server
// (scripts/peers/nats.sh), each in its own data directory and on its own
// port, under a small supervisor that starts an exited process again: after
// each fault exactly one node is active once things settle.
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "bus/nats/nats_peer_test_support.hpp"
#include "ha/lease_loop.hpp"
#include "printer/joblog/job_log.hpp"
#include "sql/postgres/postgres_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::bus::testing::NatsServer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

constexpr auto kSettle = 60s;
// The NATS source's idle pull is held by the server for 30 s; a stopping
// process that waited for it would exit only then.
constexpr auto kPromptExit = 20s;

// One service process, restarted by the supervisor when it exits.
struct Node : kelm::startup::test_support::ServiceProcessTest {
    void TestBody() override {}
    using ServiceProcessTest::bearer;
    using ServiceProcessTest::dir;
    using ServiceProcessTest::get;
    using ServiceProcessTest::pid;
    using ServiceProcessTest::port;
    using ServiceProcessTest::request;
    using ServiceProcessTest::wait_exit;

    std::string id;
    std::vector<int> exits;  // statuses of the runs the supervisor restarted
    std::string earlier;     // the output of those runs

    // `store` configures the lease's server; `backend` is the `ha` key's line.
    void boot(const std::string& node_id, const std::string& store, const std::string& backend = "") {
        id = node_id;
        SetUp();
        write_config(fmt::format("{}ha:\n  enabled: true\n  node_id: {}\n  lease_ttl_secs: 2\n  renew_secs: 1\n{}",
                                 store, node_id, backend));
        run();
    }
    // Stops the process in order and waits for its exit status.
    int stop() {
        ::kill(pid, SIGTERM);
        return wait_exit(kSettle);
    }
    void run() { start({(dir / "config.yaml").string()}); }
    // Restarts the process when it has ended.
    void supervise() {
        if (pid <= 0) return;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return;
        exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pid = -1;
        earlier += current_output();
        run();
    }
    // A GET that a node still starting or already stopping may not answer:
    // empty then.
    std::string quiet_get(const std::string& path) { return quiet_request("GET", path); }
    std::string quiet_request(const std::string& method, const std::string& path, const std::string& body = "") {
        const int fd = kelm::startup::test_support::connect_to(port);
        if (fd < 0) return {};
        const std::string content =
            body.empty() ? std::string()
                         : fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
        const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}{}Connection: close\r\n\r\n{}",
                                            method, path, bearer(), content, body);
        std::string answer;
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }
    // The head of the answer to a WebSocket upgrade; the socket is then let go.
    std::string upgrade(const std::string& path) {
        const int fd = kelm::startup::test_support::connect_to(port);
        if (fd < 0) return {};
        const std::string req = fmt::format(
            "GET {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            path, bearer());
        std::string head;
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
                head.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return head;
    }
    // The status answer's `ha` member; none while the node does not answer.
    std::optional<json> ha() {
        const auto answer = quiet_get("/api/status");
        const auto body = answer.find("\r\n\r\n");
        if (answer.find(" 200 ") == std::string::npos || body == std::string::npos) return std::nullopt;
        auto parsed = json::parse(answer.substr(body + 4), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("ha")) return std::nullopt;
        return parsed["ha"];
    }
    bool active() {
        auto h = ha();
        return h && (*h)["role"] == "active" && (*h)["serving"] == true;
    }
    bool standby() {
        auto h = ha();
        return h && (*h)["role"] == "standby";
    }
    std::string current_output() const { return read_file(dir / "stdout") + read_file(dir / "stderr"); }
    std::string output() const { return earlier + current_output(); }
    ~Node() { TearDown(); }
};

// A printer job the previous run left waiting, its window long closed; its id.
std::int64_t leave_pending_job(const std::filesystem::path& db) {
    auto job_log = kelm::printer::JobLog::open(db.string(), nullptr);
    EXPECT_TRUE(job_log) << job_log.error().chain();
    kelm::printer::JobLogEntry e;
    e.printer_id = "z1";
    e.source = "api";
    e.status = "ok";
    e.code = "OLD-1";
    e.verify_state = "pending";
    e.verify_method = "scan";
    e.verify_deadline = "2020-01-01T00:00:00.000Z";
    return (*job_log)->insert(std::move(e)).value();
}

// Two nodes on one lease: node-a started first and active, node-b standby.
class HaPair : public ::testing::Test {
protected:
    void boot_pair(const std::string& store, const std::string& backend = "") {
        a_.boot("node-a", store, backend);
        ASSERT_TRUE(settle([&] { return a_.active(); })) << a_.output();
        b_.boot("node-b", store, backend);
        ASSERT_TRUE(settle([&] { return b_.standby(); })) << b_.output();
    }
    // Polls, restarting exited nodes, until `done` holds.
    bool settle(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kSettle;
        while (std::chrono::steady_clock::now() < until) {
            a_.supervise();
            b_.supervise();
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Exactly one active node and the other a standby.
    bool one_active(Node& leader, Node& other) { return leader.active() && other.standby(); }
    bool exactly_one_active() { return one_active(a_, b_) || one_active(b_, a_); }
    // The node that leads now. On a loaded machine the two-second lease can
    // change hands (a renewal that came too late) before a test acts, so the
    // tests act on whichever node leads at that moment.
    Node& leader() {
        EXPECT_TRUE(settle([&] { return exactly_one_active(); })) << a_.output() << b_.output();
        return a_.active() ? a_ : b_;
    }
    Node& other_than(const Node& n) { return &n == &a_ ? b_ : a_; }
    // What a node did from the run that was current when a test marked it.
    struct Mark {
        std::size_t exits = 0;
        std::size_t earlier = 0;
    };
    static Mark mark(const Node& n) { return {n.exits.size(), n.earlier.size()}; }
    static std::vector<int> exits_since(const Node& n, const Mark& m) {
        return {n.exits.begin() + static_cast<std::ptrdiff_t>(m.exits), n.exits.end()};
    }
    static std::string output_since(const Node& n, const Mark& m) {
        return n.earlier.substr(m.earlier) + n.current_output();
    }

    Node a_;
    Node b_;
};

class HaFailover : public HaPair {
protected:
    void SetUp() override {
        if (!nats_.up()) GTEST_SKIP() << "nats-server is not installed";
        boot_pair(fmt::format("nats:\n  enabled: true\n  url: {}\n  devices:\n    - id: press-7\n"
                              "      subject: kelmdesk.ingest.press7\n      data_type: number\n",
                              nats_.url()));
    }
    NatsServer nats_;
};

TEST_F(HaFailover, StandbyRefusesIngestAndNamesTheLeader) {
    const auto answer = b_.request("POST", "/api/ingest/line/1", b_.bearer(), "{}");
    EXPECT_NE(answer.find(" 503 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"error\":\"standby\""), std::string::npos) << answer;
    const auto ready = b_.get("/api/ready");
    EXPECT_NE(ready.find(" 503 "), std::string::npos);
    EXPECT_NE(ready.find("\"role\":\"standby\""), std::string::npos);

    // The shared draft's socket edits; the read-only feeds stay open.
    const auto collab = b_.upgrade("/api/ws/collab");
    EXPECT_NE(collab.find(" 503 "), std::string::npos) << collab;
    const auto live = b_.upgrade("/api/ws/live");
    EXPECT_NE(live.find(" 101 "), std::string::npos) << live;

    // A standby is one from its start; it names the leader once its first
    // turn has looked the lease's holder up.
    ASSERT_TRUE(settle([&] {
        const auto h = b_.ha();
        return h && (*h)["leader"] == "node-a";
    })) << b_.output();
    auto ha_b = b_.ha();
    ASSERT_TRUE(ha_b);
    EXPECT_EQ((*ha_b)["enabled"], true);
    EXPECT_EQ((*ha_b)["node_id"], "node-b");
    EXPECT_EQ((*ha_b)["backend"], "nats");
    EXPECT_EQ((*ha_b)["leader"], "node-a");
    EXPECT_EQ((*ha_b)["lease_ttl_secs"], 2);
    EXPECT_EQ((*ha_b)["renew_secs"], 1);
    EXPECT_EQ((*ha_b)["serving"], false);
    auto ha_a = a_.ha();
    ASSERT_TRUE(ha_a);
    EXPECT_EQ((*ha_a)["leader"], "node-a");
    EXPECT_FALSE((*ha_a)["last_renew_ms"].is_null());
    EXPECT_NE(a_.output().find("HA enabled: node 'node-a', nats lease, ttl 2s, renew 1s. Starting as STANDBY"),
              std::string::npos);
}

TEST_F(HaFailover, KilledLeaderIsReplacedAndComesBackAsStandby) {
    Node& killed = leader();
    Node& standby = other_than(killed);
    const Mark before = mark(killed);
    ::kill(killed.pid, SIGKILL);
    // The restarted node races the standby once the old key has aged out.
    EXPECT_TRUE(settle([&] { return killed.exits.size() > before.exits && exactly_one_active(); }))
        << standby.ha().value_or(json()).dump() << killed.ha().value_or(json()).dump();
    EXPECT_EQ(exits_since(killed, before), std::vector<int>{128 + SIGKILL});
    // The standby had seen the killed node hold the lease; the restarted node
    // only itself.
    if (standby.active()) EXPECT_EQ((*standby.ha())["takeovers"], 1);
    if (killed.active()) EXPECT_EQ((*killed.ha())["takeovers"], 0);
}

TEST_F(HaFailover, FrozenLeaderIsReplacedAndDemotesWhenItWakes) {
    Node& frozen = leader();
    Node& standby = other_than(frozen);
    const Mark before = mark(frozen);
    ::kill(frozen.pid, SIGSTOP);
    EXPECT_TRUE(settle([&] { return standby.active(); })) << standby.output();
    ::kill(frozen.pid, SIGCONT);
    // The woken node fences itself, exits 1 and is started again as a standby.
    EXPECT_TRUE(settle([&] { return frozen.exits.size() > before.exits && one_active(standby, frozen); }))
        << frozen.output();
    ASSERT_EQ(exits_since(frozen, before), std::vector<int>{1});
    const auto out = output_since(frozen, before);
    // Which of the two fencing reasons it gives depends on whether the stop
    // caught a renewal in flight; either way the window fenced it.
    const auto demoted = [&](const char* reason) {
        return out.find(fmt::format("ha: '{}' DEMOTED: {}", frozen.id, reason)) != std::string::npos;
    };
    EXPECT_TRUE(demoted(kelm::ha::kReasonNotRenewed) || demoted(kelm::ha::kReasonRenewHung)) << out;
    EXPECT_NE(out.find("Error: stopped: HA: leadership lost, restarting as standby"), std::string::npos) << out;
}

// From the moment its demotion is logged a node takes in no more work: an
// ingest sent once the line is out is refused or finds the listener gone.
TEST_F(HaFailover, DemotedNodeTakesInNothingAfterItsDemotionLine) {
    Node& frozen = leader();
    Node& standby = other_than(frozen);
    const Mark before = mark(frozen);
    const std::string demoted_line = fmt::format("ha: '{}' DEMOTED: ", frozen.id);
    ::kill(frozen.pid, SIGSTOP);
    ASSERT_TRUE(settle([&] { return standby.active(); })) << standby.output();
    ::kill(frozen.pid, SIGCONT);
    std::vector<std::string> taken;
    const auto until = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
        frozen.supervise();
        if (frozen.exits.size() > before.exits || std::chrono::steady_clock::now() >= until) break;
        const bool demoted = frozen.current_output().find(demoted_line) != std::string::npos;
        const auto answer = frozen.quiet_request("POST", "/api/ingest/line/1", R"({"rpm":1})");
        if (demoted && !answer.empty() && answer.find(" 503 ") == std::string::npos) taken.push_back(answer);
    }
    ASSERT_EQ(exits_since(frozen, before), std::vector<int>{1}) << frozen.output();
    EXPECT_NE(output_since(frozen, before).find(demoted_line), std::string::npos) << frozen.output();
    EXPECT_TRUE(taken.empty()) << taken.front();
}

// The stopped node stays down: restarted at once it could win the free lease
// first.
TEST_F(HaFailover, GracefulStopReleasesTheLeaseAtOnce) {
    Node& stopped = leader();
    Node& standby = other_than(stopped);
    const Mark before = mark(stopped);
    ::kill(stopped.pid, SIGTERM);
    // Its NATS source's idle pull must not hold the exit back.
    EXPECT_EQ(stopped.wait_exit(kPromptExit), 0) << stopped.output();
    const auto out = output_since(stopped, before);
    EXPECT_NE(out.find("Shutdown complete"), std::string::npos) << out;
    EXPECT_NE(out.find("ha: lease released"), std::string::npos) << out;
    EXPECT_TRUE(settle([&] { return standby.active(); })) << standby.output();
    // The standby had seen the stopped node as the holder before it took the
    // lease.
    auto ha = standby.ha();
    ASSERT_TRUE(ha);
    EXPECT_EQ((*ha)["takeovers"], 1);
}

// The active node changed the run-time sources while node-b stood by: the
// promoted node-b runs what the file names now, not what it read at start.
// Line assurance picks up the jobs left pending only once it is active.
TEST_F(HaFailover, PromotedStandbyCatchesUpOnlyWhenPromoted) {
    const auto file = b_.dir / "data" / "sources.runtime.json";
    ASSERT_EQ(b_.stop(), 0) << b_.output();
    std::ofstream(file) << R"([{"kind":"inject","id":"old","payload":1}])";
    const std::int64_t stale = leave_pending_job(b_.dir / "data" / "printer_jobs.db");
    const std::string restored = fmt::format("assurance: job {} was still pending when the connector stopped", stale);
    b_.run();
    ASSERT_TRUE(settle([&] { return b_.standby(); })) << b_.output();
    EXPECT_EQ(b_.output().find(restored), std::string::npos) << b_.output();
    const std::string now = R"([{"kind":"inject","id":"fresh","payload":2},{"kind":"mqtt","id":"m","topic":"t"}])";
    std::ofstream(file) << now;

    // node-a stays down, so node-b is the one promoted.
    ASSERT_EQ(a_.stop(), 0) << a_.output();
    ASSERT_TRUE(settle([&] { return b_.active(); })) << b_.output();
    const auto listed = b_.get("/api/sources", b_.bearer());
    EXPECT_NE(listed.find("\"key\":\"inject:fresh\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find("inject:old"), std::string::npos) << listed;
    EXPECT_NE(b_.output().find("HA: runtime source 'mqtt:m' not started: mqtt config required for runtime source"),
              std::string::npos)
        << b_.output();
    EXPECT_EQ(read_file(file), now);
    EXPECT_TRUE(settle([&] { return b_.output().find(restored) != std::string::npos; })) << b_.output();
}

TEST_F(HaFailover, NatsRestartLeavesOneActiveNode) {
    nats_.halt();
    // The leader notices the store is gone before it comes back.
    auto noticed = [](Node& n) {
        auto h = n.ha();
        return h && !(*h)["last_error"].is_null();
    };
    ASSERT_TRUE(settle([&] { return noticed(a_) || noticed(b_); }));
    nats_.resume();
    EXPECT_TRUE(settle([&] { return exactly_one_active(); })) << a_.output() << b_.output();
}

}  // namespace

namespace {

// The same pair on a PostgreSQL advisory lock (scripts/peers/postgres.sh).
class HaPostgresFailover : public HaPair {
protected:
    static void SetUpTestSuite() { env_ = new std::map<std::string, std::string>(kelm::postgres::testing::start_peer()); }
    static void TearDownTestSuite() {
        kelm::postgres::testing::stop_peer(*env_);
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        if (!kelm::postgres::testing::initdb_installed()) GTEST_SKIP() << "PostgreSQL server (initdb) is not installed";
        ASSERT_TRUE(env_->contains("PG_PEER_PORT")) << "the peer did not start";
        // Each test its own lock, so a session a test leaves cannot hold the next one's.
        boot_pair(fmt::format("postgres:\n  enabled: true\n  url: postgres://{}:{}@127.0.0.1:{}/postgres\n"
                              "  sslmode: disable\n",
                              env_->at("PG_PEER_USER"), env_->at("PG_PEER_PASSWORD"), env_->at("PG_PEER_PORT")),
                  fmt::format("  backend: postgres\n  postgres_lock_key: {}\n", 7000 + ++counter_));
    }
    // Runs one statement on a connection of the test's own.
    void execute(const std::string& sql) {
        const std::string conninfo =
            fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres sslmode=disable",
                        env_->at("PG_PEER_PORT"), env_->at("PG_PEER_USER"), env_->at("PG_PEER_PASSWORD"));
        PGconn* conn = PQconnectdb(conninfo.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PGresult* r = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(conn);
    }

    static inline std::map<std::string, std::string>* env_ = nullptr;
    static inline int counter_ = 0;
};

TEST_F(HaPostgresFailover, StandbyNamesTheLeaderAndRefusesIngest) {
    const auto answer = b_.request("POST", "/api/ingest/line/1", b_.bearer(), "{}");
    EXPECT_NE(answer.find(" 503 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    // The standby learns the holder from its first refused acquire.
    ASSERT_TRUE(settle([&] {
        auto h = b_.ha();
        return h && (*h)["leader"] == "node-a";
    })) << b_.output();
    auto ha_b = b_.ha();
    ASSERT_TRUE(ha_b);
    EXPECT_EQ((*ha_b)["backend"], "postgres");
    EXPECT_EQ((*ha_b)["serving"], false);
    auto ha_a = a_.ha();
    ASSERT_TRUE(ha_a);
    EXPECT_EQ((*ha_a)["backend"], "postgres");
    EXPECT_EQ((*ha_a)["serving"], true);
}

// The server frees the lock with the killed leader's session. On a loaded
// machine the two-second lease can change hands before the kill (a renewal
// that came too late): the kill goes to whichever node leads at that moment.
TEST_F(HaPostgresFailover, KilledLeaderIsReplacedAndComesBackAsStandby) {
    Node& killed = leader();
    const Mark before = mark(killed);
    ::kill(killed.pid, SIGKILL);
    EXPECT_TRUE(settle([&] { return killed.exits.size() > before.exits && exactly_one_active(); }))
        << b_.output() << a_.output();
    EXPECT_EQ(exits_since(killed, before), std::vector<int>{128 + SIGKILL});
}

TEST_F(HaPostgresFailover, GracefulStopReleasesTheLockAtOnce) {
    Node& stopped = leader();
    Node& standby = other_than(stopped);
    const Mark before = mark(stopped);
    ASSERT_EQ(stopped.stop(), 0) << stopped.output();
    EXPECT_NE(output_since(stopped, before).find("ha: lease released"), std::string::npos) << stopped.output();
    EXPECT_TRUE(settle([&] { return standby.active(); })) << standby.output();
}

// The lock went with the session: the leader steps down at its next renewal
// rather than at the end of the fencing window, and its process starts again.
TEST_F(HaPostgresFailover, EndedLeaseSessionDemotesTheLeaderAtOnce) {
    Node& ended = leader();
    const Mark before = mark(ended);
    execute(fmt::format(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'kelm-loom-ha:{}'", ended.id));
    // The restarted node may win the free lock again before the other asks.
    EXPECT_TRUE(settle([&] { return ended.exits.size() > before.exits && exactly_one_active(); }))
        << a_.output() << b_.output();
    ASSERT_EQ(exits_since(ended, before), std::vector<int>{1});
    const auto out = output_since(ended, before);
    EXPECT_NE(out.find(fmt::format("ha: '{}' DEMOTED: lease session lost", ended.id)), std::string::npos) << out;
    EXPECT_NE(out.find("Error: stopped: HA: leadership lost, restarting as standby"), std::string::npos) << out;
}

}  // namespace
