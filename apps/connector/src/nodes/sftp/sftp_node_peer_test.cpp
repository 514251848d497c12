// The sftp node against the scripted SFTP server (scripts/peers/sftp.sh):
// one connection serves many records; a connection the server dropped is
// replaced once.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "nodes/sftp/sftp_node_test_support.hpp"

namespace kelm::pipeline::nodes::sftp {
namespace {

namespace fs = std::filesystem;
using core::test_support::PeerStart;
using nlohmann::json;

// Read as binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, which fails the comparison rather than the read.
std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts one server for the whole suite and shares it between the tests, so its log and its files
// keep what earlier uploads left. Tests therefore compare login counts with a count taken at their
// own start.
class SftpNodePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("sftp.sh")); }
    static void TearDownTestSuite() {
        // Runs after skipped tests as well, when the variable may be unset; at() would throw on a
        // missing key where [] does not.
        core::test_support::stop_peer_script("sftp.sh", peer_->env["SFTP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        // Status 77 means the peer is not installed, which skips the test; any other non-zero
        // status fails it below.
        if (peer_->status == 77) GTEST_SKIP() << "the SFTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/sftp.sh start failed";
    }
    // A node that logs in with the server's own user, password and fingerprint. The refusal cases
    // below each spoil one or two of these.
    SftpNodeSpec spec() const {
        SftpNodeSpec s;
        s.id = "up";
        s.sftp.host = "127.0.0.1";
        s.sftp.port = static_cast<std::uint16_t>(std::stoi(peer_->env.at("SFTP_PEER_PORT")));
        s.sftp.username = peer_->env.at("SFTP_PEER_USER");
        s.sftp.password = peer_->env.at("SFTP_PEER_PASSWORD");
        s.sftp.host_key = core::HostKeys(peer_->env.at("SFTP_PEER_FINGERPRINT"));
        // A relative folder; it shows up as "out" under the server's files directory.
        s.dir = "out";
        s.filename = "${id}.json";
        return s;
    }
    fs::path files() const { return peer_->env.at("SFTP_PEER_FILES"); }
    // Counts the password logins in the server's log, one match each. Since a reused connection
    // does not log in again, the difference between two counts is the number of connections
    // opened.
    std::size_t logins() const {
        const std::string log = text_of(fs::path(peer_->env.at("SFTP_PEER_DIR")) / "server.log");
        std::size_t n = 0;
        for (auto at = log.find("auth password"); at != std::string::npos; at = log.find("auth password", at + 1)) ++n;
        return n;
    }
    // No data directory is needed, as this node is not mocked.
    testing::NodeRunner runner{std::nullopt};
    static inline PeerStart* peer_ = nullptr;
};

TEST_F(SftpNodePeer, OneConnectionServesManyAndADroppedOneIsReplacedOnce) {
    const SftpNode node(spec(), RecordsFormat::json, false, runner.shared());
    // Taken before the first record, as the node connects only when it has something to upload.
    const auto before = logins();
    for (int id : {1, 2}) {
        auto ran = runner.run(node, json{{"id", id}});
        ASSERT_TRUE(ran.frame) << ran.message;
    }
    // Two records, one login: the second upload went over the connection the first one opened.
    EXPECT_EQ(logins(), before + 1);
    EXPECT_EQ(text_of(files() / "out/2.json"), R"({"id":2})");

    // The server drops the link at the next request: the node reconnects.
    std::ofstream(fs::path(peer_->env.at("SFTP_PEER_DIR")) / "drop") << "";
    auto ran = runner.run(node, json{{"id", 3}});
    ASSERT_TRUE(ran.frame) << ran.message;
    EXPECT_EQ(text_of(files() / "out/3.json"), R"({"id":3})");
    // One login more than after the first two records: the lost connection was replaced once, and
    // the record still went through without a retry by the caller.
    EXPECT_EQ(logins(), before + 2);

    // The server's refusals are the open's failures, permanent, whatever
    // words the user name or the pins hold.
    const std::string at = "sftp node 'up': sftp 127.0.0.1:" + peer_->env.at("SFTP_PEER_PORT") + ": ";
    // Holds words that mark a transient failure elsewhere. The mismatch message quotes the pin, so
    // a verdict read from the text would wrongly ask for a retry.
    const std::string odd_pin = "SHA256:eofResetConnectionTimeoutAAAAAAAAAAAAAAAAAA";
    struct Refusal {
        std::string user, password, pin, message;
    };
    const std::vector<Refusal> refusals = {
        {"partner", "wrong-password", "",
         at + "authentication failed for user 'partner' (wrong credentials, or the account may not use this method)"},
        {"eof_batch", "connection-reset", "",
         at + "authentication failed for user 'eof_batch' (wrong credentials, or the account may not use this "
              "method)"},
        {"partner", peer_->env.at("SFTP_PEER_PASSWORD"), odd_pin,
         at + "host key mismatch: the server presented " + peer_->env.at("SFTP_PEER_FINGERPRINT") +
             ", which is not one of the pinned fingerprints (" + odd_pin + "); refusing to connect"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message);
        auto s = spec();
        s.sftp.username = r.user;
        s.sftp.password = r.password;
        // An empty pin in the table keeps the server's real fingerprint.
        if (!r.pin.empty()) s.sftp.host_key = core::HostKeys(r.pin);
        // A node of its own for each refusal, so that no cached connection can hide the failed
        // login.
        const SftpNode refused(s, RecordsFormat::json, false, runner.shared());
        auto failed = runner.run(refused, json{{"id", 4}});
        EXPECT_FALSE(failed.retry);
        EXPECT_EQ(failed.message, r.message);
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
