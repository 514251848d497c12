// The email node against a real SMTP server (scripts/peers/smtp.sh): what
// arrives, how 4xx and 5xx replies and refused connections end a record,
// and that STARTTLS and TLS are refused when the server cannot be trusted
// or does not offer STARTTLS, with no mail delivered.
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "core/blocking_pool_test_support.hpp"
#include "core/peer_script_test_support.hpp"
#include "nodes/email/email_node.hpp"
#include "nodes/email/email_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

using core::test_support::PeerStart;
using nlohmann::json;
using testing_support::loopback_env;
using testing_support::make_node;
using testing_support::run_node;

// A loopback port nothing listens on.
int closed_port() {
    // The socket is made without listening and is gone once the number is returned; only the
    // number is used, to provoke a refused connection.
    return kelm::test_support::LoopbackSocket({.listen = false}).port();
}

// Starts one SMTP server for the whole suite and reads what it received from a file of JSON lines
// in the server's directory. Each test begins by emptying that file, so mails() holds only its own
// messages. The tests therefore share the server and the file and must not run at the same time
// against the same directory.
class EmailNodePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new PeerStart(core::test_support::start_peer_script("smtp.sh")); }
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("smtp.sh", peer_->env["SMTP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override {
        // Status 77 skips the test, while any other status but 0 fails it, so a machine without
        // the server is not reported as broken.
        if (peer_->status == 77) GTEST_SKIP() << "the SMTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer_->status, 0) << "scripts/peers/smtp.sh start failed";
        ::setenv(testing_support::kPasswordVariable, "pw-51c0de", 1);
        // Opening with trunc empties the file in place, dropping what earlier tests delivered.
        std::ofstream(mails_path(), std::ios::trunc).flush();
    }

    static std::string mails_path() { return peer_->env["SMTP_PEER_DIR"] + "/mails.jsonl"; }
    // The name is put together from its parts: `PLAIN` reads SMTP_PEER_PLAIN_PORT.
    static int port(const char* which) { return std::stoi(peer_->env[std::string("SMTP_PEER_") + which + "_PORT"]); }

    // The messages the server received since the test began.
    static std::vector<json> mails() {
        std::vector<json> out;
        std::ifstream in(mails_path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    static json smtp(const char* security, int port, json extra = json::object()) {
        json s{{"host", "127.0.0.1"}, {"security", security}, {"port", port}, {"timeout_secs", 10}};
        // Extra settings are written last, so they replace a default of the same name:
        // `timeout_secs` 1 overrides the 10 above.
        for (const auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    static inline PeerStart* peer_ = nullptr;
};

TEST_F(EmailNodePeer, DeliversToEveryRecipientWithBccOutOfTheHeaders) {
    const auto node = make_node({{"smtp", smtp("none", port("PLAIN"))},
                                 {"to", "${to}"},
                                 {"cc", {"Copy <copy@example.com>"}},
                                 {"bcc", "audit@example.com"},
                                 {"subject", "Order ${order}"},
                                 {"body", "Qty ${qty}"},
                                 {"attachments", {{{"filename", "order-${order}.csv"}, {"from", "csv"}}}}});
    // The record fills the templates: `order` goes into both the subject and the attachment's file
    // name, and `csv` supplies the attachment's content.
    const auto ran = run_node(node, {{"to", "ops@example.com"}, {"order", "A-7"}, {"qty", 3}, {"csv", "id\n7\n"}});
    ASSERT_TRUE(ran.ok()) << ran.message();
    // The result keeps the recipients as written, display name and bcc included. The 5 bytes are
    // `id`, a line feed, `7` and a line feed.
    EXPECT_EQ(ran.record()["email_result"], json::parse(R"({"sent_to":["ops@example.com","Copy <copy@example.com>",
        "audit@example.com"],"subject":"Order A-7","attachments":[{"filename":"order-A-7.csv","bytes":5}]})"));
    EXPECT_EQ(ran.last_trace(), "sent to 3 recipient(s)");
    const auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], "plant@example.com");
    // The envelope carries bare addresses, in the order to, cc, bcc; the blind copy has to appear
    // here to be delivered at all.
    EXPECT_EQ(got[0]["to"], json({"ops@example.com", "copy@example.com", "audit@example.com"}));
    EXPECT_EQ(got[0]["auth"], nullptr);
    const std::string data = got[0]["data"];
    // The headers end at the first empty line, so a match in the body cannot satisfy the header
    // checks.
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    EXPECT_NE(head.find("Subject: Order A-7"), std::string::npos) << head;
    EXPECT_NE(head.find("Cc: Copy <copy@example.com>"), std::string::npos) << head;
    // Searches the whole message, not just the headers, so the blind copy's address may not show
    // up anywhere a recipient could read it.
    EXPECT_EQ(data.find("audit@"), std::string::npos) << data;
    EXPECT_EQ(data.find("Bcc"), std::string::npos) << data;
    EXPECT_NE(data.find("filename=order-A-7.csv"), std::string::npos) << data;
}

TEST_F(EmailNodePeer, LogsInOnlyWithUserAndPassword) {
    const std::string password = std::string("${") + testing_support::kPasswordVariable + "}";
    // Each pair holds the login settings and the user the server should have seen. A username
    // alone must lead to no login, which the server records as null.
    for (const auto& [credentials, auth] : std::vector<std::pair<json, json>>{
             {{{"username", "plant"}}, nullptr},
             {{{"username", "plant"}, {"password", password}}, "plant"},
         }) {
        // SetUp ran once for both passes; without emptying the file again the second pass would
        // find two messages.
        std::ofstream(mails_path(), std::ios::trunc).flush();
        const auto ran = run_node(make_node({{"smtp", smtp("none", port("PLAIN"), credentials)}}), json::object());
        ASSERT_TRUE(ran.ok()) << ran.message();
        const auto got = mails();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["auth"], auth) << credentials.dump();
    }
}

// A 4xx reply or a refused connection may be retried. A 5xx reply or a TLS failure may not, since
// sending again would meet the same answer.
TEST_F(EmailNodePeer, RepliesAndConnectionFailuresDecideRetryOrFail) {
    const std::string password = std::string("${") + testing_support::kPasswordVariable + "}";
    const json login{{"username", "plant"}, {"password", password}};
    struct Case {
        const char* what;
        json overrides;
        bool retry;
        std::string message;
    };
    const std::string prefix = "email node 'mail': smtp 127.0.0.1: ";
    const std::vector<Case> cases{
        {"451",
         {{"smtp", smtp("none", port("PLAIN"))}, {"to", "soft@example.com"}},
         true,
         "transient error (451): 451 mailbox soft@example.com busy, try later"},
        {"550 repeating the password",
         {{"smtp", smtp("none", port("PLAIN"), login)}, {"to", "hard-pw-51c0de@example.com"}},
         false,
         "permanent error (550): 550 no mailbox hard-***@example.com"},
        {"refused connection", {{"smtp", smtp("none", closed_port())}}, true, "Connection error: "},
        {"starttls without STARTTLS on offer", {{"smtp", smtp("starttls", port("PLAIN"))}}, false, "tls error: "},
        {"starttls with an untrusted certificate",
         {{"smtp", smtp("starttls", port("STARTTLS"))}},
         false,
         "tls error: "},
        {"tls with an untrusted certificate", {{"smtp", smtp("tls", port("TLS"))}}, false, "tls error: "},
    };
    for (const auto& c : cases) {
        const auto ran = run_node(make_node(c.overrides), json::object());
        ASSERT_FALSE(ran.ok()) << c.what;
        EXPECT_EQ(ran.retryable(), c.retry) << c.what << ": " << ran.message();
        // Compares only the start, because the detail after `Connection error: ` and `tls error: `
        // is not fixed by the test.
        EXPECT_TRUE(ran.message().starts_with(prefix + c.message)) << c.what << ": " << ran.message();
        EXPECT_EQ(ran.message().find("pw-51c0de"), std::string::npos) << ran.message();
        // The trace must carry the same masked text as the outcome, or the password could still
        // show there.
        EXPECT_EQ(ran.last_trace(), ran.message());
    }
    // Checked once after all cases: none of them may have delivered a mail, including those that
    // failed during the TLS setup.
    EXPECT_TRUE(mails().empty()) << mails().front().dump();
}

// An array has no field in which to put `email_result`, so it comes out unchanged, yet its mail is
// still sent.
TEST_F(EmailNodePeer, ARecordThatIsNotAnObjectPassesWithoutAResult) {
    const auto ran = run_node(make_node({{"smtp", smtp("none", port("PLAIN"))}}), json::array({1, 2}));
    ASSERT_TRUE(ran.ok()) << ran.message();
    EXPECT_EQ(ran.record(), json::array({1, 2}));
    EXPECT_EQ(mails().size(), 1u);
}

// The call threads are shared with other nodes' calls: a send still queued
// when its wait ends is given up and never made later, so the record's
// retry is the only send of its mail.
TEST_F(EmailNodePeer, ASendStillQueuedWhenItsWaitEndsIsNeverMade) {
    auto env = loopback_env();
    // Keeps the call threads busy, so the send cannot start within its timeout of one second.
    core::test_support::HeldPool held;
    env->calls = held.pool();
    const auto ran = run_node(make_node({{"smtp", smtp("none", port("PLAIN"), {{"timeout_secs", 1}})}}, env),
                              json::object());
    EXPECT_TRUE(ran.retryable()) << ran.message();
    EXPECT_TRUE(ran.message().ends_with("timed out after 1s")) << ran.message();
    // Must come before the look at the mails: only once the threads are free could a send left in
    // the queue still run, and an earlier look would find nothing either way.
    held.release_and_drain();
    EXPECT_TRUE(mails().empty()) << mails().front().dump();
}

// A send dropped with its step (the invocation's deadline) closes its
// connection instead of finishing a mail nobody waits for and a retry would
// send again: the server, slow to take the recipient, sees the connection
// end before any data.
TEST_F(EmailNodePeer, ASendDroppedWithItsStepClosesItsConnectionBeforeAnyData) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    // Counts the lines of the server's log of closed connections. A file that does not exist yet
    // counts as 0.
    const auto closes = [] {
        std::ifstream in(peer_->env["SMTP_PEER_DIR"] + "/closed.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    // SetUp does not empty this log, so the test compares against the count taken before its own
    // connection.
    const std::size_t before = closes();
    const auto node = make_node({{"smtp", smtp("none", port("PLAIN"))}, {"to", "slow-1@example.com"}});
    asio::io_context io;
    records::StepContext ctx;
    bool bound_first = false;
    // The coroutine captures locals by reference, which holds because io.run() finishes it before
    // they go out of scope.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // 300 ms is far below the node's own timeout of 10 seconds, so the step is ended from
            // outside and not by the node giving up.
            asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            // The first side to finish cancels the other; when the timer wins, the running
            // process() call is dropped as it would be at a deadline.
            auto first = co_await (node.process(records::Frame::make(json::object(), "test", "m1"), ctx) ||
                                   bound.async_wait(asio::use_awaitable));
            // The step's outcomes and the timer's monostate, in one variant.
            bound_first = std::holds_alternative<std::monostate>(first);
        },
        asio::detached);
    io.run();
    // Had the node finished first, nothing would have been dropped and the checks below would
    // prove nothing.
    ASSERT_TRUE(bound_first);
    // The server notices the close in its own time, so the log is polled every 20 ms for up to 20
    // seconds instead of read once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closes() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(closes(), before);
    // Read only after the close has been logged, when that connection can no longer deliver
    // anything.
    EXPECT_TRUE(mails().empty()) << mails().front().dump();
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
