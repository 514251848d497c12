// Two real service processes sharing one lease in a real nats-server
// (scripts/peers/nats.sh), each in its own data directory and on its own
// port, under a small supervisor that starts an exited process again: after
// each fault exactly one node is active once things settle.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus/nats/nats_peer_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::bus::testing::NatsServer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

constexpr auto kSettle = 60s;

// One service process, restarted by the supervisor when it exits.
struct Node : kelm::startup::test_support::ServiceProcessTest {
    void TestBody() override {}
    using ServiceProcessTest::bearer;
    using ServiceProcessTest::dir;
    using ServiceProcessTest::get;
    using ServiceProcessTest::pid;
    using ServiceProcessTest::port;
    using ServiceProcessTest::request;

    std::string id;
    std::vector<int> exits;  // statuses of the runs the supervisor restarted
    std::string earlier;     // the output of those runs

    void boot(const std::string& node_id, const std::string& nats_url) {
        id = node_id;
        SetUp();
        write_config(fmt::format("nats:\n  enabled: true\n  url: {}\n  devices:\n    - id: press-7\n"
                                 "      subject: kelmdesk.ingest.press7\n      data_type: number\n"
                                 "ha:\n  enabled: true\n  node_id: {}\n  lease_ttl_secs: 2\n  renew_secs: 1\n",
                                 nats_url, node_id));
        run();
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
    std::string quiet_get(const std::string& path) {
        const int fd = kelm::startup::test_support::connect_to(port);
        if (fd < 0) return {};
        const std::string req =
            fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\n\r\n", path, bearer());
        std::string answer;
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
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

class HaFailover : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nats_.up()) GTEST_SKIP() << "nats-server is not installed";
        a_.boot("node-a", nats_.url());
        ASSERT_TRUE(settle([&] { return a_.active(); })) << a_.output();
        b_.boot("node-b", nats_.url());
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

    NatsServer nats_;
    Node a_;
    Node b_;
};

TEST_F(HaFailover, StandbyRefusesIngestAndNamesTheLeader) {
    const auto answer = b_.request("POST", "/api/ingest/line/1", b_.bearer(), "{}");
    EXPECT_NE(answer.find(" 503 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"error\":\"standby\""), std::string::npos) << answer;
    const auto ready = b_.get("/api/ready");
    EXPECT_NE(ready.find(" 503 "), std::string::npos);
    EXPECT_NE(ready.find("\"role\":\"standby\""), std::string::npos);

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
    ::kill(a_.pid, SIGKILL);
    // The restarted node-a races node-b once the old key has aged out.
    EXPECT_TRUE(settle([&] { return !a_.exits.empty() && exactly_one_active(); }))
        << b_.ha().value_or(json()).dump() << a_.ha().value_or(json()).dump();
    EXPECT_EQ(a_.exits, std::vector<int>{128 + SIGKILL});
    // node-b had seen node-a hold the lease; the restarted node-a only itself.
    if (b_.active()) EXPECT_EQ((*b_.ha())["takeovers"], 1);
    if (a_.active()) EXPECT_EQ((*a_.ha())["takeovers"], 0);
}

TEST_F(HaFailover, FrozenLeaderIsReplacedAndDemotesWhenItWakes) {
    ::kill(a_.pid, SIGSTOP);
    EXPECT_TRUE(settle([&] { return b_.active(); })) << b_.output();
    ::kill(a_.pid, SIGCONT);
    // The woken node fences itself, exits 1 and is started again as a standby.
    EXPECT_TRUE(settle([&] { return !a_.exits.empty() && one_active(b_, a_); })) << a_.output();
    ASSERT_EQ(a_.exits, std::vector<int>{1});
    const auto out = a_.output();
    EXPECT_NE(out.find("ha: 'node-a' DEMOTED: lease not renewed within the fencing window"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: stopped: HA: leadership lost, restarting as standby"), std::string::npos) << out;
}

TEST_F(HaFailover, GracefulStopReleasesTheLeaseAtOnce) {
    ::kill(a_.pid, SIGTERM);
    EXPECT_TRUE(settle([&] { return !a_.exits.empty() && one_active(b_, a_); })) << b_.output();
    EXPECT_EQ(a_.exits, std::vector<int>{0});
    EXPECT_NE(a_.output().find("ha: lease released"), std::string::npos) << a_.output();
    // node-b had seen node-a as the holder before it took the lease.
    auto ha_b = b_.ha();
    ASSERT_TRUE(ha_b);
    EXPECT_EQ((*ha_b)["takeovers"], 1);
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
