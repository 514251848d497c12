// Our client against the node-opcua server over every security policy and
// mode, with its certificate checked against our trust list.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "opcua/client.hpp"
#include "opcua/status.hpp"
#include "opcua/testing/node_opcua_peer.hpp"
#include "opcua/testing/test_values.hpp"

namespace kelm::opcua {
namespace {

using testing::in_seconds;
using testing::kPrefix;
namespace fs = std::filesystem;
using testing::NodeOpcuaPeer;

// Both checks return from the function they are expanded in, so this belongs directly in a test
// body and not in a helper, where only the helper would end. The skip has to come first: a peer
// that exited with 77 is not running either and would otherwise count as a failure.
#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

// Each test works in its own directory with its own certificate store, so a certificate rejected
// or trusted in one test cannot change the result of another.
class SecurePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the counter keeps the tests of one process
        // apart. A directory left by an earlier process with the same id is cleared before the
        // store is opened.
        dir_ = fs::temp_directory_path() / fmt::format("kelm-secure-peer-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        auto store = CertificateStore::open(dir_ / "pki", Identity{"urn:kelm-loom", "KelmLoom"});
        ASSERT_TRUE(store) << store.error().text();
        pki_ = std::make_shared<CertificateStore>(std::move(*store));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Takes the short policy name: "None" becomes the None URI, and a name such as "Basic256" gets
    // kPrefix put before it. All settings share the one store, so what a test moves to trusted
    // counts for its later connections.
    ClientSettings settings(const NodeOpcuaPeer& peer, const std::string& policy, MessageSecurityMode mode) const {
        ClientSettings s;
        s.endpoint_url = peer.endpoint();
        s.security_policy_uri = policy == "None" ? std::string(kSecurityPolicyNone) : kPrefix + policy;
        s.security_mode = mode;
        s.pki = pki_;
        return s;
    }
    // As an operator would: every rejected certificate moves to trusted.
    void trust_rejected() const {
        // The store is already open when the files move, so the connections that follow depend on
        // it noticing files that appear in trusted later.
        for (const auto& entry : fs::directory_iterator(dir_ / "pki" / "rejected")) {
            fs::rename(entry.path(), dir_ / "pki" / "trusted" / entry.path().filename());
        }
    }
    std::size_t rejected_count() const {
        // A default-constructed iterator is the end of any directory, so the distance is the
        // number of entries.
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_ / "pki" / "rejected"), fs::directory_iterator()));
    }
    // Gives 3.25 only when the server answered exactly that value. A failed read, an empty answer,
    // a missing value or another value gives -1, so a caller needs just one comparison.
    static double read_double(Client& client) {
        ReadValueId item;
        item.node_id = NodeId{1, std::string("Double")};
        auto values = client.read(std::span(&item, 1), in_seconds(5));
        EXPECT_TRUE(values) << values.error().text();
        if (!values || values->empty() || !values->front().value) return -1;
        return values->front().value == Variant::scalar(3.25) ? 3.25 : -1;
    }

    fs::path dir_;
    std::shared_ptr<CertificateStore> pki_;
    static inline int counter_ = 0;
};

TEST_F(SecurePeerTest, EveryPolicyAndModeWithAnonymousAndUserName) {
    NodeOpcuaPeer peer(
        {"OPCUA_PEER_SECURITY=1", "OPCUA_PEER_DEPRECATED=1", "OPCUA_PEER_USER=kelm", "OPCUA_PEER_PASSWORD=s3cret"});
    REQUIRE_PEER(peer);
    // The unknown server certificate is refused and kept for the operator.
    auto first =
        Client::connect(settings(peer, "Basic256Sha256", MessageSecurityMode::sign_and_encrypt), in_seconds(10));
    // This refusal is also what puts the server's certificate into rejected; without it
    // trust_rejected would have nothing to move and the connections below would fail.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status, status::BadCertificateUntrusted) << first.error().text();
    EXPECT_EQ(rejected_count(), 1u);
    trust_rejected();

    // The last two are deprecated in OPC UA, yet the client is still expected to speak them.
    const char* policies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic128Rsa15",
                              "Basic256"};
    struct Combination {
        std::string policy;
        MessageSecurityMode mode;
    };
    // None goes only with mode none, while each of the five policies is tried signed and signed
    // with encryption: 1 + 5 * 2 = 11 combinations, and 22 connections with both logins.
    std::vector<Combination> combinations{{"None", MessageSecurityMode::none}};
    for (const char* p : policies) {
        combinations.push_back({p, MessageSecurityMode::sign});
        combinations.push_back({p, MessageSecurityMode::sign_and_encrypt});
    }
    for (const auto& c : combinations) {
        for (bool with_user : {false, true}) {
            SCOPED_TRACE(fmt::format("{} mode {} user {}", c.policy, static_cast<int>(c.mode), with_user));
            auto s = settings(peer, c.policy, c.mode);
            if (with_user) s.credentials = UserCredentials{"kelm", "s3cret"};
            auto client = Client::connect(s, in_seconds(10));
            ASSERT_TRUE(client) << client.error().text();
            EXPECT_EQ(read_double(**client), 3.25);
            (*client)->close(in_seconds(5));
        }
    }
    // The folder was emptied by trust_rejected, so a zero here means that none of the connections
    // above had the certificate rejected again.
    EXPECT_EQ(rejected_count(), 0u);

    // The certificate is trusted by now, so the refusal can only be about the login; the expected
    // status tells the two apart.
    auto wrong = settings(peer, "Basic256Sha256", MessageSecurityMode::sign);
    wrong.credentials = UserCredentials{"kelm", "wrong"};
    auto refused = Client::connect(wrong, in_seconds(10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, status::BadUserAccessDenied) << refused.error().text();
}

TEST_F(SecurePeerTest, TrustAllAcceptsAnUnknownCertificateWithoutRejectingIt) {
    NodeOpcuaPeer peer({"OPCUA_PEER_SECURITY=1"});
    REQUIRE_PEER(peer);
    auto s = settings(peer, "Aes256_Sha256_RsaPss", MessageSecurityMode::sign_and_encrypt);
    // Nothing was moved to trusted in this test's fresh store, so the connection succeeds through
    // this switch alone.
    s.trust_all_server_certs = true;
    auto client = Client::connect(s, in_seconds(10));
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(read_double(**client), 3.25);
    EXPECT_EQ(rejected_count(), 0u);
}

TEST_F(SecurePeerTest, TokensAreRenewedWithReadsGoingOn) {
    NodeOpcuaPeer peer({"OPCUA_PEER_SECURITY=1", "OPCUA_PEER_TOKEN_LIFETIME_MS=1000"});
    REQUIRE_PEER(peer);
    auto s = settings(peer, "Basic256Sha256", MessageSecurityMode::sign_and_encrypt);
    s.trust_all_server_certs = true;
    // The peer is given the same 1000 ms, but what counts is the revised lifetime read back below.
    s.channel.requested_lifetime_ms = 1000;
    auto client = Client::connect(s, in_seconds(10));
    ASSERT_TRUE(client) << client.error().text();
    // A run of several lifetimes: a token every three quarters of one.
    const auto lifetime = (*client)->channel().revised_lifetime();
    // A lifetime of zero would end the read loop before its first read, and a long one would
    // stretch the test: 5000 ms already means 17.5 s of reading.
    ASSERT_GT(lifetime.count(), 0);
    ASSERT_LE(lifetime.count(), 5000) << "the server did not shorten the lifetime";
    // Three and a half lifetimes, multiplied before dividing to keep the half. With 1000 ms the
    // loop runs 3500 ms and renewals fall due at about 750, 1500, 2250 and 3000 ms, which gives
    // the four tokens asked for at the end.
    const auto end = std::chrono::steady_clock::now() + lifetime * 7 / 2;
    int reads = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Reads follow one another closely, so some fall around each change of token; a single
        // lost or refused one ends the test.
        ASSERT_EQ(read_double(**client), 3.25) << "read " << reads;
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE((*client)->channel().tokens_opened(), 4u) << reads << " reads";
}

// The server's certificate made by the test and trusted, yet expired or
// with a broken signature: refused, and accepted with trust_all (the
// channel's own signatures still verify with the certificate's key).
TEST_F(SecurePeerTest, ExpiredOrTamperedServerCertificateIsRefusedUnlessTrustAll) {
    char host[256] = "localhost";
    ::gethostname(host, sizeof host);
    // Each case breaks one thing only, and the status expected names that one thing.
    struct Case {
        const char* name;
        int from_days;
        bool tamper;
        StatusCode refused;
    };
    const Case cases[] = {
        {"expired", -20, false, status::BadCertificateTimeInvalid},
        {"tampered", 0, true, status::BadCertificateInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = crypto::RsaKey::generate(2048);
        ASSERT_TRUE(key);
        // Valid for 10 days counted from from_days: a start 20 days back ended 10 days ago, while
        // a start of 0 is valid now.
        auto der = make_self_signed_certificate(*key, Identity{fmt::format("urn:{}:{}", host, c.name), c.name}, 10,
                                                c.from_days);
        ASSERT_TRUE(der);
        // The signature is the last field of an X.509 certificate, so the DER still parses and the
        // key and names stay as they were.
        if (c.tamper) der->back() ^= 0x01;  // the last byte of the signature
        // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and der
        // can still be written out below.
        const unsigned char* p = der->data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
        ASSERT_NE(cert, nullptr);
        const fs::path pem = dir_ / fmt::format("{}.pem", c.name);
        const fs::path key_file = dir_ / fmt::format("{}.key", c.name);
        FILE* f = std::fopen(pem.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
        std::ofstream(key_file) << key->private_pem();
        // Trusted beforehand, so that the refusal comes from the date or the signature and not
        // from an unknown certificate. The temporary stream closes at the end of the statement,
        // which puts the file on disk before the client looks for it.
        std::ofstream(dir_ / "pki" / "trusted" / fmt::format("{}.der", c.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));

        NodeOpcuaPeer peer(
            {"OPCUA_PEER_SECURITY=1", "OPCUA_PEER_CERT=" + pem.string(), "OPCUA_PEER_KEY=" + key_file.string()});
        REQUIRE_PEER(peer);
        auto s = settings(peer, "Basic256Sha256", MessageSecurityMode::sign);
        auto refused = Client::connect(s, in_seconds(10));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, c.refused) << refused.error().text();

        s.trust_all_server_certs = true;
        // Declared before the client, so it outlives the connection that may still call the
        // callback holding a reference to it.
        std::vector<std::string> warnings;
        s.warn = [&](const std::string& w) { warnings.push_back(w); };
        auto client = Client::connect(s, in_seconds(10));
        ASSERT_TRUE(client) << client.error().text();
        EXPECT_EQ(read_double(**client), 3.25);
        // The finding is warned (beside the URI: node-opcua names itself by its own URI).
        const std::string finding = c.tamper ? "does not verify" : "is expired";
        // Other warnings may come along, so one that contains the finding is enough.
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.find(finding) != std::string::npos;
        })) << ::testing::PrintToString(warnings);
        EXPECT_EQ(rejected_count(), 0u);
    }
}

}  // namespace
}  // namespace kelm::opcua
