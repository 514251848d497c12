// The running server against a node-opcua client (scripts/peers/opcua/
// client.mjs): browse, read, subscribe and a refused write on every
// endpoint, anonymous and with a user name; a bad password refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "opcua_server/runtime/runtime_test_support.hpp"
#include "opcua_server/runtime/opcua_server_runtime.hpp"

namespace kelm::opcua_server {
namespace {

namespace fs = std::filesystem;
using test_support::client_env;
using test_support::ClientRun;
using test_support::NodeClient;

// Leaves the first spindle member empty and sets the speed, the value the client reads and watches
// as m1.spindle.speed. The time is taken anew on each call.
core::CanonicalMachineData record(double speed) {
    core::CanonicalMachineData r;
    r.machine.id = "m1";
    r.source = "peer";
    r.status.state = core::RunState::running;
    r.spindle = core::TelemetrySpindle{std::nullopt, speed};
    r.timestamp = core::Instant::now();
    return r;
}

TEST(OpcuaServerPeer, NodeOpcuaClientBrowsesReadsSubscribesAndCannotWrite) {
    if (!test_support::node_opcua_installed()) GTEST_SKIP() << "node-opcua is not installed";
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelm-opcua-server-peer-{}", ::getpid());
    // A directory left by an earlier process with the same id would bring its certificates along,
    // so it goes first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    core::BroadcastChannel<core::CanonicalMachineData> hub(256);
    OpcuaServerConfig c;
    c.enabled = true;
    // Port 0 lets the system pick a free one, so the client is given started->endpoint_url and not
    // this text.
    c.endpoint = "opc.tcp://127.0.0.1:0";
    // None gives one endpoint and the three others give two each, Sign and SignAndEncrypt: 1 + 3 *
    // 2 = 7, the number the client must find below.
    c.security_policies = {"None", "Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss"};
    c.anonymous = true;
    c.users = {{"op", "s3cret"}};
    c.trust_client_certs = true;
    auto started = start_opcua_server(c, "peer", dir, hub.subscribe());
    ASSERT_TRUE(started) << started.error().message;
    // A failed ASSERT returns from the test at once; the destructor still stops the server then,
    // before the handle with its threads is destroyed.
    struct Stop {
        OpcuaServerHandle& handle;
        ~Stop() { stop_opcua_server(handle); }
    } stop{*started};
    // The machine's nodes come from its first record, so one is sent and given time to be applied
    // before a client browses.
    hub.publish(record(1000.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Every endpoint, each anonymous and with the user name.
    const std::pair<std::string, std::string> endpoints[] = {
        {"None", "None"},
        {"Basic256Sha256", "Sign"},
        {"Basic256Sha256", "SignAndEncrypt"},
        {"Aes128_Sha256_RsaOaep", "Sign"},
        {"Aes128_Sha256_RsaOaep", "SignAndEncrypt"},
        {"Aes256_Sha256_RsaPss", "Sign"},
        {"Aes256_Sha256_RsaPss", "SignAndEncrypt"},
    };
    int n = 0;
    for (const auto& [policy, mode] : endpoints) {
        for (const bool user : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {} user {}", policy, mode, user));
            // A new speed for each of the 14 runs, 2000 to 2013, so a value left by the run before
            // cannot pass for this run's change.
            const double next = 2000.0 + n++;
            NodeClient client(client_env(dir, policy, mode, user ? "s3cret" : ""), started->endpoint_url,
                              "ns=2;s=m1.spindle.speed", fmt::format("{}", next));
            // The change comes once the client watches for it.
            EXPECT_TRUE(client.wait_for_line("subscribed", std::chrono::seconds(60)));
            hub.publish(record(next));
            const ClientRun run = client.finish(std::chrono::seconds(60));
            ASSERT_EQ(run.status, 0) << run.out.dump();
            EXPECT_EQ(run.out["endpoints"].size(), 7u);
            EXPECT_NE(std::find(run.out["browse"].begin(), run.out["browse"].end(), "m1"), run.out["browse"].end());
            EXPECT_EQ(run.out["read"]["status"], "Good");
            EXPECT_EQ(run.out["sessions"], 1);
            // The last notification is compared, as a subscription may first report the value that
            // was there before.
            EXPECT_EQ(run.out["notifications"].back(), next);
            EXPECT_EQ(run.out["write"], "BadNotWritable");
        }
    }

    // None with anonymous access would let this client in; the wrong password must still be
    // refused and not fall back to it.
    const ClientRun refused = NodeClient(client_env(dir, "None", "None", "wrong"), started->endpoint_url,
                                         "ns=2;s=m1.spindle.speed")
                                  .finish(std::chrono::seconds(60));
    EXPECT_EQ(refused.status, 1) << refused.out.dump();
    EXPECT_FALSE(refused.out.contains("session"));

    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::opcua_server
