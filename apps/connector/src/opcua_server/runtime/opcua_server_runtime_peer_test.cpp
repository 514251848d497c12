// The running server against a node-opcua client (scripts/peers/opcua/
// client.mjs): browse, read, subscribe and a refused write, over None and
// the secured policies, anonymous and with a user name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "opcua_server/runtime/opcua_server_runtime.hpp"

namespace kelm::opcua_server {
namespace {

namespace fs = std::filesystem;

struct ClientRun {
    int status = -1;
    nlohmann::json out;
};

ClientRun run_client(const std::string& env, const std::string& endpoint, const std::string& node,
                     const std::string& wait) {
    const std::string script = std::string(KELM_SOURCE_DIR) + "/scripts/peers/opcua/client.mjs";
    const std::string command =
        fmt::format("{} node '{}' '{}' '{}' {} 2>/dev/null", env, script, endpoint, node, wait.empty() ? "" : wait);
    ClientRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    const int rc = ::pclose(pipe);
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    // The result is the last line; node-opcua may write its own lines before it.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto line = text.rfind('\n');
    run.out = nlohmann::json::parse(line == std::string::npos ? text : text.substr(line + 1), nullptr, false);
    return run;
}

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
    if (!fs::exists(std::string(KELM_SOURCE_DIR) + "/scripts/peers/opcua/node_modules/node-opcua") ||
        std::system("command -v node >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node-opcua is not installed";
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelm-opcua-server-peer-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    core::BroadcastChannel<core::CanonicalMachineData> hub(256);
    OpcuaServerConfig c;
    c.enabled = true;
    c.endpoint = "opc.tcp://127.0.0.1:0";
    c.security_policies = {"None", "Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss"};
    c.anonymous = true;
    c.users = {{"op", "s3cret"}};
    c.trust_client_certs = true;
    auto started = start_opcua_server(c, "peer", dir, hub.subscribe());
    ASSERT_TRUE(started) << started.error().message;
    struct Stop {
        OpcuaServerHandle& handle;
        ~Stop() { stop_opcua_server(handle); }
    } stop{*started};
    hub.publish(record(1000.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    struct Case {
        std::string policy;
        std::string mode;
        bool user;
    };
    const Case cases[] = {
        {"None", "None", false},
        {"None", "None", true},
        {"Basic256Sha256", "Sign", false},
        {"Basic256Sha256", "SignAndEncrypt", true},
        {"Aes128_Sha256_RsaOaep", "SignAndEncrypt", true},
        {"Aes256_Sha256_RsaPss", "Sign", true},
        {"Aes256_Sha256_RsaPss", "SignAndEncrypt", false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} {} user {}", k.policy, k.mode, k.user));
        const double next = 2000.0 + n++;
        std::thread feeder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            hub.publish(record(next));
        });
        const std::string env = fmt::format(
            "HOME='{}' OPCUA_CLIENT_PKI='{}/client-pki' OPCUA_CLIENT_POLICY={} OPCUA_CLIENT_MODE={}{}", dir.string(),
            dir.string(), k.policy, k.mode, k.user ? " OPCUA_CLIENT_USER=op OPCUA_CLIENT_PASSWORD=s3cret" : "");
        const ClientRun run =
            run_client(env, started->endpoint_url, "ns=1;s=m1.spindle.speed", fmt::format("{}", next));
        feeder.join();
        ASSERT_EQ(run.status, 0) << run.out.dump();
        EXPECT_NE(std::find(run.out["browse"].begin(), run.out["browse"].end(), "m1"), run.out["browse"].end());
        EXPECT_EQ(run.out["read"]["status"], "Good");
        EXPECT_EQ(run.out["sessions"], 1);
        EXPECT_EQ(run.out["notifications"].back(), next);
        EXPECT_EQ(run.out["write"], "BadNotWritable");
    }

    const ClientRun refused = run_client(
        fmt::format("HOME='{}' OPCUA_CLIENT_PKI='{}/client-pki' OPCUA_CLIENT_USER=op OPCUA_CLIENT_PASSWORD=wrong",
                    dir.string(), dir.string()),
        started->endpoint_url, "ns=1;s=m1.spindle.speed", "");
    EXPECT_EQ(refused.status, 1) << refused.out.dump();
    EXPECT_FALSE(refused.out.contains("session"));

    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::opcua_server
