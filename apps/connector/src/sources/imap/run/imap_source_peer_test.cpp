// The IMAP source against a real Dovecot server (scripts/peers/imap.sh):
// delivery with the ledger and \Seen, a UIDVALIDITY change, the size limit,
// a poll stopped between settlement and ledger row, and TLS refused for a
// certificate the compiled-in roots do not trust.
#include <kelm_testing/checkout_paths.hpp>
#include <netdb.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/peer_script_test_support.hpp"
#include "host_lookup/testing/held_lookup.hpp"
#include "sources/imap/run/imap_source.hpp"

namespace kelm::pipeline::imap_source {
namespace {

using core::test_support::PeerStart;
using nlohmann::json;

// One server process serves the whole suite, while each test gets its own ledger, delivery list
// and emptied mail folders. A test therefore starts with nothing recorded as delivered, but shares
// the server's UID state with those before it.
class ImapSourcePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("imap.sh")); }
    static void TearDownTestSuite() {
        // The script needs the directory recorded at the start, so peer_ is deleted only
        // afterwards.
        core::test_support::stop_peer_script("imap.sh", peer_->env["IMAP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        // Status 77 is the script's way to say that Dovecot is missing, and it skips the test; any
        // other non-zero status fails it.
        if (peer_->status == 77) GTEST_SKIP() << "Dovecot is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/imap.sh start failed";
        ::setenv("KELM_TEST_IMAP_PASSWORD", peer_->env["IMAP_PEER_PASSWORD"].c_str(), 1);
        env_.host_allowlist = {"127.0.0.1"};
        // Names the variable that the password reference in source() points to.
        env_.env_names = {"KELM_TEST_IMAP_PASSWORD"};
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger) << ledger.error().message;
        ledger_ = *ledger;
        // deps_ holds a bare pointer, so ledger_ keeps the ledger alive across all polls of one
        // test. That lasting ledger is what the tests of repeated polls depend on.
        deps_.ledger = ledger_.get();
        deps_.blocking = blocking_.get_executor();
        // Stands in for the pipeline: it keeps the record and reports one finished item, which the
        // tests see in items_done.
        deps_.deliver = [this](json record) -> boost::asio::awaitable<Result<ImapDelivery>> {
            delivered_.push_back(std::move(record));
            ImapDelivery tally;
            tally.done = 1;
            co_return tally;
        };
        // Each test its own mailbox folder state: clear what earlier tests left.
        std::system(("rm -f " + maildir() + "/new/* " + maildir() + "/cur/*").c_str());
    }

    static std::string maildir() { return peer_->env["IMAP_PEER_MAILDIR"]; }

    // Drops one message into the mailbox.
    static void add_mail(const std::string& name, const std::string& subject, const std::string& body = "hello") {
        std::ofstream(maildir() + "/new/" + name) << "From: Vendor <vendor@example.com>\r\nTo: ap@example.com\r\n"
                                                  << "Subject: " << subject << "\r\n\r\n"
                                                  << body << "\r\n";
    }

    // Builds a plain-text source that searches ALL, so \Seen does not hide mail unless a test asks
    // for UNSEEN. The keys read from extra are mark_seen, max, search and tls; others are ignored.
    ImapSource source(json extra = json::object()) const {
        ImapSource s;
        s.id = "inbox-1";
        s.host = "127.0.0.1";
        s.port = static_cast<std::uint16_t>(std::stoi(peer_->env["IMAP_PEER_PORT"]));
        s.security = "none";
        s.username = peer_->env["IMAP_PEER_USER"];
        // A reference and not the value, so a test can change the password sent by changing the
        // environment alone.
        s.password = "${KELM_TEST_IMAP_PASSWORD}";
        s.search = "ALL";
        if (extra.contains("mark_seen")) s.mark_seen = extra["mark_seen"].get<bool>();
        if (extra.contains("max")) s.max_message_bytes = extra["max"].get<std::uint64_t>();
        if (extra.contains("search")) s.search = extra["search"].get<std::string>();
        if (extra.contains("tls")) {
            // Security and port change together because the peer listens for TLS on a port of its
            // own.
            s.security = "tls";
            s.port = static_cast<std::uint16_t>(std::stoi(peer_->env["IMAP_PEER_TLS_PORT"]));
        }
        return s;
    }

    Result<void> poll(const ImapSource& s, ImapPollReport& report) {
        // A new context for each call makes every poll a connection of its own. run() blocks until
        // the coroutine is finished, so the references it captures stay valid while it uses them.
        boost::asio::io_context io;
        std::optional<Result<void>> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out = co_await poll_imap_source(s, env_, deps_, report); },
            boost::asio::detached);
        io.run();
        return std::move(*out);
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& r : delivered_) out.push_back(r["_imap"]["key"]);
        return out;
    }

    // Static because the suite's set-up runs before any fixture object exists.
    static inline PeerStart* peer_ = nullptr;
    node_env::HttpEnv env_;
    std::shared_ptr<conn_ledger::ConnLedger> ledger_;
    // Declared before deps_, and so destroyed after it: the executor stored there does not outlive
    // its pool.
    boost::asio::thread_pool blocking_{1};
    ImapFetchDeps deps_;
    std::vector<json> delivered_;
};

TEST_F(ImapSourcePeer, DeliversOnceThenTheLedgerAndSeenKeepItBack) {
    add_mail("a.eml", "Invoice 1");
    add_mail("b.eml", "Invoice 2");
    ImapPollReport report;
    ASSERT_TRUE(poll(source({{"search", "UNSEEN"}}), report)) << report.notes.size();
    ASSERT_EQ(delivered_.size(), 2u);
    EXPECT_EQ(delivered_[0]["subject"], "Invoice 1");
    EXPECT_EQ(delivered_[0]["from"], (json{{"address", "vendor@example.com"}, {"name", "Vendor"}}));
    const auto meta = delivered_[0]["_imap"];
    EXPECT_EQ(meta["id"], "inbox-1");
    EXPECT_EQ(meta["mailbox"], "INBOX");
    // Rebuilds the key from the record's own fields, since the server chooses both numbers.
    EXPECT_EQ(meta["key"],
              fmt::format("INBOX|{}|{}", meta["uidvalidity"].get<std::uint64_t>(), meta["uid"].get<std::uint32_t>()));
    EXPECT_EQ(report.items_seen, 2u);
    EXPECT_EQ(report.items_done, 2u);
    EXPECT_EQ(report.records, 2u);
    EXPECT_EQ(report.notes.size(), 2u);

    // \Seen is set now, so UNSEEN finds nothing; with ALL the ledger holds them back.
    ImapPollReport again;
    ASSERT_TRUE(poll(source({{"search", "UNSEEN"}}), again));
    ASSERT_TRUE(poll(source(), again));
    EXPECT_EQ(delivered_.size(), 2u);
    // One report took both polls, so zero covers the UNSEEN search and the ALL search. Mail held
    // back by the ledger is not even counted as seen.
    EXPECT_EQ(again.items_seen, 0u);
    EXPECT_TRUE(again.notes.empty());
}

TEST_F(ImapSourcePeer, ANewUidValidityDeliversTheMailboxAgain) {
    add_mail("c.eml", "Order 7");
    ImapPollReport report;
    // The search is ALL and \Seen is left unset, so the ledger alone could keep the message back
    // in the second poll.
    ASSERT_TRUE(poll(source({{"mark_seen", false}}), report));
    ASSERT_EQ(delivered_.size(), 1u);
    const auto before = delivered_[0]["_imap"];
    // Has the script give the mailbox a value 1000 above the one just read, which is certain to
    // differ. The poll below uses the same ledger and the same message, so a second delivery can
    // only come from the changed key.
    ASSERT_EQ(std::system(("bash " + kelm::checkout::source_dir().string() + "/scripts/peers/imap.sh uidvalidity " + peer_->env["IMAP_PEER_DIR"] +
                           " " + std::to_string(before["uidvalidity"].get<std::uint64_t>() + 1000))
                              .c_str()),
              0);
    ASSERT_TRUE(poll(source({{"mark_seen", false}}), report));
    ASSERT_EQ(delivered_.size(), 2u);
    const auto after = delivered_[1]["_imap"];
    EXPECT_EQ(after["uidvalidity"], before["uidvalidity"].get<std::uint64_t>() + 1000);
    EXPECT_NE(after["key"], before["key"]);
    EXPECT_EQ(delivered_[1]["subject"], "Order 7");
}

TEST_F(ImapSourcePeer, TheSizeLimitIsInclusiveAndALargerMailIsSettledUnread) {
    add_mail("e.eml", "small", "hello!");
    add_mail("f.eml", "small", "hello");
    // f's size is the limit: f passes, e is one byte over.
    const std::uint64_t limit =
        std::string("From: Vendor <vendor@example.com>\r\nTo: ap@example.com\r\nSubject: small\r\n\r\nhello\r\n")
            .size();
    ImapPollReport report;
    ASSERT_TRUE(poll(source({{"max", limit}}), report));
    ASSERT_EQ(delivered_.size(), 1u);
    // The oversized mail counts as seen and failed, the other as seen and done, so the two
    // outcomes add up to items_seen.
    EXPECT_EQ(report.items_seen, 2u);
    EXPECT_EQ(report.items_failed, 1u);
    EXPECT_EQ(report.items_done, 1u);
    bool noted = false;
    for (const auto& n : report.notes)
        noted = noted || n.find(fmt::format("{} bytes, more than max_message_bytes ({}); skipped", limit + 1, limit)) !=
                             std::string::npos;
    EXPECT_TRUE(noted) << fmt::format("{}", fmt::join(report.notes, " / "));
    // Settled: the next poll takes nothing.
    ImapPollReport again;
    ASSERT_TRUE(poll(source({{"max", limit}}), again));
    EXPECT_EQ(again.items_seen, 0u);
}

TEST_F(ImapSourcePeer, StoppedBetweenSettlementAndLedgerTheMailComesAgainWithItsKey) {
    add_mail("g.eml", "Credit note");
    // Stops the poll for whichever UID comes first. The test needs a build with KELM_FAULT_POINTS,
    // because fault_point_hit otherwise ignores the hook and the first poll would succeed.
    deps_.before_ledger_write = [](std::uint32_t) { return true; };
    ImapPollReport report;
    const auto stopped = poll(source(), report);
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message.find("fault point"), std::string::npos) << stopped.error().message;
    // The record had already been handed over when the poll stopped; only its ledger row is
    // absent.
    ASSERT_EQ(delivered_.size(), 1u);
    // With the hook cleared, the second poll runs through and writes the row.
    deps_.before_ledger_write = nullptr;
    ImapPollReport again;
    ASSERT_TRUE(poll(source(), again));
    ASSERT_EQ(delivered_.size(), 2u);
    // Delivery is at least once here: the repeated record carries an unchanged key, by which a
    // receiver can tell that it is the same mail.
    EXPECT_EQ(delivered_[1]["_imap"]["key"], delivered_[0]["_imap"]["key"]);
    ImapPollReport third;
    ASSERT_TRUE(poll(source(), third));
    // The row from the second poll now holds the mail back, so the count stays at two.
    EXPECT_EQ(delivered_.size(), 2u);
}

TEST_F(ImapSourcePeer, FailuresCarryTheLabelAndMaskThePassword) {
    ImapPollReport report;
    // A certificate no compiled-in root vouches for.
    const auto tls = poll(source({{"tls", true}}), report);
    // The handshake comes before LOGIN, so this poll ends without the password being sent.
    ASSERT_FALSE(tls);
    EXPECT_TRUE(tls.error().message.starts_with("imap source 'inbox-1': TLS handshake with 127.0.0.1 failed: "))
        << tls.error().message;
    // A wrong password: the text never shows the one sent.
    ImapSource wrong = source();
    ::setenv("KELM_TEST_IMAP_PASSWORD", "not-the-password", 1);
    const auto login = poll(wrong, report);
    // The poll expands the reference anew, so it sends the changed value even though the source
    // was built before the change. SetUp puts the right password back for the next test.
    ASSERT_FALSE(login);
    EXPECT_TRUE(login.error().message.starts_with("imap source 'inbox-1': login failed: no response: "))
        << login.error().message;
    EXPECT_EQ(login.error().message.find("not-the-password"), std::string::npos);
    // Settings refused before any connection.
    ImapSource starttls = source();
    // This text and the next are compared whole and carry no label, because settings are judged
    // before the connection stage that adds it.
    starttls.security = "starttls";
    EXPECT_EQ(poll(starttls, report).error().message, "security \"starttls\" is not supported: use \"tls\" (port 993)");
    ImapSource outside = source();
    // Not in the fixture's allowlist, so the poll ends before any lookup or connection.
    outside.host = "10.9.8.7";
    EXPECT_EQ(poll(outside, report).error().message,
              "imap host '10.9.8.7' is not in the allowlist (transform.executor.http_host_allowlist)");
    EXPECT_TRUE(delivered_.empty());
}

// The time-out covers the name lookup too: a resolver that never answers
// ends the poll at the time-out, and one that refuses the name gives its
// words. No server is reached, so no peer is needed.
TEST(ImapSourceConnect, TheTimeOutBoundsTheNameLookup) {
    // Declared ahead of the cases that use its lookup, so it outlives them. This is a plain TEST
    // without the fixture, so it also runs where Dovecot is not installed.
    net::testing::HeldLookup held;
    // Answers at once with a resolver error. The expected text takes its words from gai_strerror,
    // as they differ between platforms.
    const net::HostLookup refused = [](const std::string&, const std::string&, addrinfo**) { return EAI_NONAME; };
    const struct {
        const char* name;
        net::HostLookup lookup;
        std::string message;
    } cases[] = {
        {"never answered", held.lookup(), "imap source 'inbox-1': connecting to mail.test:143 timed out after 1s"},
        {"refused", refused, std::string("imap source 'inbox-1': connecting to mail.test:143: ") +
                                 ::gai_strerror(EAI_NONAME)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_env::HttpEnv env;
        env.host_allowlist = {"mail.test"};
        ImapFetchDeps deps;
        deps.lookup = c.lookup;
        ImapSource s;
        s.id = "inbox-1";
        s.host = "mail.test";
        // Without TLS and with no port set, the default is 143, which both expected messages name.
        s.security = "none";
        s.username = "ap";
        s.password = "secret";
        // One second is the lowest value the clamp lets through and stays well below the five
        // seconds granted to the whole poll.
        s.timeout_secs = 1;
        // Bounds the wait so that a lookup outside the time-out fails the test instead of hanging
        // it. An empty answer means the five seconds ran out; a filled one holds the poll's
        // result.
        const auto answer = held.returns_within(std::chrono::seconds(5), [&] {
            boost::asio::io_context io;
            std::optional<Result<void>> out;
            ImapPollReport report;
            boost::asio::co_spawn(
                io, [&]() -> boost::asio::awaitable<void> { out = co_await poll_imap_source(s, env, deps, report); },
                boost::asio::detached);
            io.run();
            return std::move(*out);
        });
        ASSERT_TRUE(answer) << "the poll was still waiting for the lookup";
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().message, c.message);
    }
}

}  // namespace
}  // namespace kelm::pipeline::imap_source
