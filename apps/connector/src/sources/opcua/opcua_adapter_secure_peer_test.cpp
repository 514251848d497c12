// The adapter against the node-opcua server with secured policies: the
// certificate store, the untrusted-certificate hint and user name logins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <opcua/testing/node_opcua_peer.hpp>

#include "sources/opcua/opcua_adapter.hpp"

namespace kelm::sources::opcua {
namespace {

namespace fs = std::filesystem;
using ::kelm::opcua::testing::NodeOpcuaPeer;

#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

class OpcuaAdapterSecurePeer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("kelm-opcua-secure-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    OpcuaEndpoint endpoint(const NodeOpcuaPeer& peer, const std::string& security) const {
        OpcuaEndpoint e;
        e.id = "cell-1";
        e.endpoint = peer.endpoint();
        e.security = security;
        // Every case here is refused or read at once; the bound only has to
        // outlast a machine busy enough to stall a fresh peer's first answer.
        e.connect_timeout_ms = 60000;
        OpcuaNode n;
        n.node_id = "ns=1;s=Double";
        n.alias = "d";
        e.nodes.push_back(n);
        return e;
    }
    // One poll of a fresh adapter (no back-off in between): the record's error, or "" when it read.
    std::string poll_once(const OpcuaEndpoint& e) const {
        OpcuaAdapter adapter({e}, {}, pki());
        auto polled = adapter.poll();
        EXPECT_TRUE(polled.has_value());
        if (!polled || polled->empty()) return "no record";
        const auto& r = polled->front();
        adapter.stop();
        return r.metadata.count("error") ? r.metadata.at("error").get<std::string>() : std::string();
    }
    fs::path pki() const { return dir_ / "pki"; }
    std::string hint() const {
        return fmt::format(" (if the server certificate is untrusted, move it from {0}/rejected to {0}/trusted)",
                           pki().string());
    }

    fs::path dir_;
    static inline int counter_ = 0;
};

TEST_F(OpcuaAdapterSecurePeer, UntrustedCertificateGivesTheHintUntilTheOperatorTrustsIt) {
    NodeOpcuaPeer peer({"OPCUA_PEER_SECURITY=1"});
    REQUIRE_PEER(peer);
    const auto e = endpoint(peer, "Basic256Sha256");
    const std::string refused = poll_once(e);
    const std::string expected =
        fmt::format("OPC-UA endpoint cell-1 not connected{}: session event loop ended before connecting (", hint());
    EXPECT_EQ(refused.rfind(expected, 0), 0u) << refused;
    EXPECT_NE(refused.find("BadCertificateUntrusted"), std::string::npos) << refused;

    // The instance certificate was made on first use, its key private; the server's is in rejected/.
    struct stat st {};
    ASSERT_EQ(::stat((pki() / "private" / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto own = fs::last_write_time(pki() / "own" / "cert.der");
    std::vector<fs::path> rejected;
    for (const auto& entry : fs::directory_iterator(pki() / "rejected")) rejected.push_back(entry.path());
    ASSERT_EQ(rejected.size(), 1u);
    fs::rename(rejected[0], pki() / "trusted" / rejected[0].filename());

    EXPECT_EQ(poll_once(e), "");
    // The second start reused the certificate.
    EXPECT_EQ(fs::last_write_time(pki() / "own" / "cert.der"), own);
}

TEST_F(OpcuaAdapterSecurePeer, NoHintWithPolicyNoneOrTrustAll) {
    NodeOpcuaPeer peer({"OPCUA_PEER_SECURITY=1", "OPCUA_PEER_USER=kelm", "OPCUA_PEER_PASSWORD=s3cret"});
    REQUIRE_PEER(peer);
    // A wrong password: the server's status text, and no hint with trust_all.
    auto trusting = endpoint(peer, "aes256-sha256-rsapss");
    trusting.trust_all_server_certs = true;
    trusting.username = "kelm";
    trusting.password = "wrong";
    const std::string wrong = poll_once(trusting);
    EXPECT_EQ(wrong.rfind("OPC-UA endpoint cell-1 not connected: session event loop ended before connecting (", 0), 0u)
        << wrong;
    EXPECT_NE(wrong.find("BadUserAccessDenied"), std::string::npos) << wrong;
    trusting.password = "s3cret";
    EXPECT_EQ(poll_once(trusting), "");

    // Policy None with the password encrypted as the server's token policy asks.
    auto plain = endpoint(peer, "none");
    plain.username = "kelm";
    plain.password = "wrong";
    plain.allow_insecure_credentials = true;
    const std::string none = poll_once(plain);
    EXPECT_EQ(none.rfind("OPC-UA endpoint cell-1 not connected: ", 0), 0u) << none;
    EXPECT_NE(none.find("BadUserAccessDenied"), std::string::npos) << none;
    plain.password = "s3cret";
    EXPECT_EQ(poll_once(plain), "");
}

}  // namespace
}  // namespace kelm::sources::opcua
