// The syslog sink against a real rsyslog collector (scripts/peers/rsyslog.sh)
// over TCP, UDP and TLS with the collector's throw-away CA as `ca_cert`.
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "siem/syslog_sink.hpp"

namespace kelm::siem {
namespace {

using core::test_support::PeerStart;

// One collector serves the whole suite: the script starts before the first test and stops after
// the last, and what it reported stays in `peer_`. The tests therefore share one log, so each
// looks for the ids of its own events instead of counting lines.
class RsyslogPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("rsyslog.sh")); }
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("rsyslog.sh", peer_->env["RSYSLOG_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        // This has to come before the status check below, which would turn a missing rsyslog into
        // a failure. Skipping in SetUp also keeps the test body from running without a collector.
        if (peer_->status == 77) GTEST_SKIP() << "rsyslog is not installed";
        ASSERT_EQ(peer_->status, 0);
    }
    static std::string env(const std::string& key) { return peer_->env.at(key); }
    // Reads the log afresh on each call, so a caller that polls sees it grow. A log that cannot be
    // opened yet reads as empty text, not as an error.
    static std::string received() {
        std::ifstream in(env("RSYSLOG_PEER_DIR") + "/received.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static inline PeerStart* peer_ = nullptr;
};

TEST_F(RsyslogPeer, ReceivesTcpUdpAndTlsMessages) {
    struct Case {
        SyslogProtocol protocol;
        std::string address;
        std::string ca_file;  // the variable naming `ca_cert`; none when empty
    };
    // The collector's certificate comes from an issuing CA under the root:
    // either may be the one trusted.
    const Case cases[] = {
        {SyslogProtocol::tcp, "127.0.0.1:" + env("RSYSLOG_PEER_TCP_PORT"), ""},
        {SyslogProtocol::udp, "127.0.0.1:" + env("RSYSLOG_PEER_UDP_PORT"), ""},
        {SyslogProtocol::tls, "localhost:" + env("RSYSLOG_PEER_TLS_PORT"), "RSYSLOG_PEER_CA_FILE"},
        {SyslogProtocol::tls, "127.0.0.1:" + env("RSYSLOG_PEER_TLS_PORT"), "RSYSLOG_PEER_CA_FILE"},
        {SyslogProtocol::tls, "localhost:" + env("RSYSLOG_PEER_TLS_PORT"), "RSYSLOG_PEER_ISSUING_CA_FILE"},
    };
    for (const auto& c : cases) {
        SyslogSink settings;
        settings.address = c.address;
        settings.protocol = c.protocol;
        if (!c.ca_file.empty()) settings.ca_cert = env(c.ca_file);
        auto built = build_syslog_sink(settings, "edge-1");
        // std::get throws if the build gave its error text instead of a sink, so bad settings end
        // the test here.
        auto& sink = std::get<std::unique_ptr<SiemSink>>(built);
        auto e = std::make_shared<const SiemEvent>(SiemEvent::create(SiemStream::audit, 6, "peer check", {}));
        const SiemEventPtr batch[] = {e};
        auto failure = sink->send(batch);
        ASSERT_FALSE(failure) << c.address << " " << c.ca_file << ": " << failure->text;
        const std::string id = "id=\"" + e->id + "\"";
        // A successful send only means the bytes were handed over; the collector writes its log in
        // its own time, hence the polling.
        ASSERT_TRUE(core::test_support::wait_until([&] { return received().find(id) != std::string::npos; },
                                                   std::chrono::seconds(30)))
            << c.address << "\n" << received();
        const std::string all = received();
        // Cuts out the line that holds the id. With newlines at 19 and 120 and the id at 50, the
        // line starts at 20 and is 120 - 20 = 100 characters long. On the log's first line rfind
        // gives npos, and npos + 1 wraps to 0, so the length still comes out right.
        const auto line_start = all.rfind('\n', all.find(id));
        const std::string line = all.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                            all.find('\n', all.find(id)) - (line_start + 1));
        // 134 is 16 * 8 + 6: facility 16 and the event's severity 6.
        EXPECT_TRUE(line.starts_with("<134>1 ")) << line;
        EXPECT_NE(line.find(" edge-1 kelm-loom "), std::string::npos) << line;
        EXPECT_NE(line.find("\"message\":\"peer check\""), std::string::npos) << line;
    }
}

// A sink closed right after its last send still delivers every event: a
// TLS collector's session tickets lie unread in the socket, and a close
// over unread input resets the connection and drops what is not yet sent.
TEST_F(RsyslogPeer, EverythingSentArrivesWhenTheSinkClosesAtOnce) {
    struct Case {
        SyslogProtocol protocol;
        std::string port;
    };
    // UDP is left out because it has no stream that a close could cut short.
    const Case cases[] = {
        {SyslogProtocol::tcp, env("RSYSLOG_PEER_TCP_PORT")},
        {SyslogProtocol::tls, env("RSYSLOG_PEER_TLS_PORT")},
    };
    for (const auto& c : cases) {
        SyslogSink settings;
        settings.address = "localhost:" + c.port;
        settings.protocol = c.protocol;
        if (c.protocol == SyslogProtocol::tls) settings.ca_cert = env("RSYSLOG_PEER_CA_FILE");
        auto built = build_syslog_sink(settings, "edge-1");
        auto sink = std::move(std::get<std::unique_ptr<SiemSink>>(built));
        // The small first batch opens the connection, so the large one below goes straight into an
        // established stream.
        const auto warm = std::make_shared<const SiemEvent>(SiemEvent::create(SiemStream::audit, 6, "warm", {}));
        const SiemEventPtr first[] = {warm};
        ASSERT_FALSE(sink->send(first)) << c.port;
        std::vector<SiemEventPtr> batch;
        // The texts alone come to 3000 * 2000 = 6,000,000 bytes, so the close is likely to find
        // some of them still queued in the socket.
        for (int i = 0; i < 3000; ++i)
            batch.push_back(
                std::make_shared<const SiemEvent>(SiemEvent::create(SiemStream::audit, 6, std::string(2000, 'x'), {})));
        ASSERT_FALSE(sink->send(batch)) << c.port;
        // Destroying the sink is the step under test, so it must stay directly after the send,
        // before anything waits for the log.
        sink.reset();
        const std::string last = "id=\"" + batch.back()->id + "\"";
        ASSERT_TRUE(core::test_support::wait_until([&] { return received().find(last) != std::string::npos; },
                                                   std::chrono::seconds(30)))
            << c.port;
        const std::string all = received();
        // Counting the losses, not stopping at the first, shows in the failure how much of the
        // batch went missing.
        std::size_t missing = 0;
        for (const auto& e : batch)
            if (all.find("id=\"" + e->id + "\"") == std::string::npos) ++missing;
        EXPECT_EQ(missing, 0u) << c.port;
    }
}

// Without `ca_cert` only the compiled-in public roots are trusted, which do
// not hold the collector's throw-away CA.
TEST_F(RsyslogPeer, TlsWithoutTheCaIsRefused) {
    SyslogSink settings;
    settings.address = "localhost:" + env("RSYSLOG_PEER_TLS_PORT");
    settings.protocol = SyslogProtocol::tls;
    auto built = build_syslog_sink(settings, "edge-1");
    auto e = std::make_shared<const SiemEvent>(SiemEvent::create(SiemStream::audit, 6, "x", {}));
    const SiemEventPtr batch[] = {e};
    auto failure = std::get<std::unique_ptr<SiemSink>>(built)->send(batch);
    ASSERT_TRUE(failure);
    // An untrusted certificate is not among the texts that permanent_syslog_failure recognises, so
    // the batch stays eligible for another try.
    EXPECT_EQ(failure->kind, SiemSendError::Kind::retryable);
    EXPECT_TRUE(failure->text.starts_with("TLS handshake with localhost failed: certificate verify failed"))
        << failure->text;
}

}  // namespace
}  // namespace kelm::siem
