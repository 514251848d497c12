// Alert and report mail against the SMTP peer (scripts/peers/smtp.sh),
// whose own certificate the test build trusts: the three security modes,
// login, the report's MIME tree read back with GMime, and addresses refused
// before any connection.
#include "insight/alert_mail.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "insight/insight_test_support.hpp"
#include "insight/mime_tree_test_support.hpp"
#include "nodes/email/smtp_send.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;
using telemetry::SmtpSecurity;
using testing_support::fixed_alert;
using testing_support::mime_tree;
using testing_support::SmtpPeer;

// The socket is a temporary that never listens and is gone once the port is returned, so a
// connection to that port should be refused.
int unused_port() {
    return kelm::test_support::LoopbackSocket({.listen = false}).port();
}

// The tests share one peer, so the mails it has received must be forgotten before each test, or
// the counts below would include those of earlier tests.
class AlertMailPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& smtp = SmtpPeer::shared();
        // The skip and the ASSERT both return from SetUp, and GoogleTest then leaves out the test
        // body, so no test runs against a peer that is not up.
        if (smtp.skipped()) GTEST_SKIP() << "the SMTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(smtp.started()) << "scripts/peers/smtp.sh start failed";
        smtp.forget_mails();
        pipeline::nodes::email::trust_test_smtp_roots(smtp.ca_pem());
    }
    // GoogleTest calls this also after a skipped or failed SetUp, so it must not rely on the peer
    // running.
    void TearDown() override { pipeline::nodes::email::trust_test_smtp_roots(""); }

    // `port` names one of the peer's ports (TLS, STARTTLS or PLAIN). It is chosen apart from
    // `security` so that a test can pair a mode with a port that does not fit it.
    static telemetry::EmailAlertConfig settings(SmtpSecurity security, const char* port) {
        telemetry::EmailAlertConfig s;
        s.smtp_host = "127.0.0.1";
        s.security = security;
        s.smtp_port = SmtpPeer::shared().port(port);
        s.from = "Plant <plant@example.com>";
        s.to = {"ops@example.com"};
        s.timeout_secs = 10;
        return s;
    }
};

// The third case guards against a silent downgrade: with starttls set, a server that does not
// offer it gets no mail, and there is no fall-back to plain text.
TEST_F(AlertMailPeer, SecurityModes) {
    struct Case {
        const char* what;
        SmtpSecurity security;
        const char* port;
        bool sent;
    } cases[] = {
        {"TLS from the first byte", SmtpSecurity::tls, "TLS", true},
        {"STARTTLS on offer", SmtpSecurity::starttls, "STARTTLS", true},
        {"STARTTLS required but not offered", SmtpSecurity::starttls, "PLAIN", false},
        {"plain", SmtpSecurity::none, "PLAIN", true},
    };
    for (const auto& c : cases) {
        // Forgotten per case, so the count of 1 or 0 below belongs to this case alone.
        SmtpPeer::shared().forget_mails();
        const auto result = email_alert(settings(c.security, c.port), fixed_alert("warning", "t", "m"));
        EXPECT_EQ(result.ok, c.sent) << c.what << ": " << result.detail;
        EXPECT_EQ(SmtpPeer::shared().mails().size(), c.sent ? 1u : 0u) << c.what;
        if (!c.sent) EXPECT_TRUE(result.detail.starts_with("tls error")) << c.what << ": " << result.detail;
    }
}

// The peer records the user that logged in, or null for a mail without login; a user with no
// password still gets the mail through.
TEST_F(AlertMailPeer, LoginOnlyWithUserAndPassword) {
    struct Case {
        std::optional<std::string> user, password;
        json auth;
    } cases[] = {{"ops", std::nullopt, nullptr}, {"ops", "pw", "ops"}};
    for (const auto& c : cases) {
        SmtpPeer::shared().forget_mails();
        auto s = settings(SmtpSecurity::tls, "TLS");
        s.username = c.user;
        s.password = c.password;
        const auto result = email_alert(s, fixed_alert("warning", "t", "m"));
        ASSERT_TRUE(result.ok) << result.detail;
        const auto mails = SmtpPeer::shared().mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0]["auth"], c.auth);
    }
}

// The trees fix three rules: the alternative part stays even with text alone, "SLA.CSV" goes as
// text/html because the suffix test is case-sensitive, and attachments keep their order.
TEST_F(AlertMailPeer, ReportMailTree) {
    struct Case {
        const char* what;
        std::optional<std::string> html;
        std::vector<ReportAttachment> attachments;
        std::string tree;
    } cases[] = {
        {"HTML body and two attachments",
         "<p>report</p>",
         {{"sla.csv", "flow,ok\r\nmain,1\r\n"}, {"sla.html", "<table></table>"}},
         "multipart/mixed[multipart/alternative[text/plain;utf-8, text/html;utf-8], text/csv;utf-8 sla.csv, "
         "text/html;utf-8 sla.html]"},
        {"no HTML, a capital suffix",
         std::nullopt,
         {{"SLA.CSV", "a,b\r\n"}},
         "multipart/mixed[multipart/alternative[text/plain;utf-8], text/html;utf-8 SLA.CSV]"},
        {"no attachments", std::nullopt, {}, "multipart/mixed[multipart/alternative[text/plain;utf-8]]"},
    };
    for (const auto& c : cases) {
        SmtpPeer::shared().forget_mails();
        auto sent =
            send_report_mail(settings(SmtpSecurity::none, "PLAIN"), {"ops@example.com", "Boss <boss@example.com>"},
                             "Monthly report", "See the attachments.", c.html, c.attachments);
        ASSERT_TRUE(sent) << c.what << ": " << sent.error().message;
        EXPECT_EQ(*sent, "sent to 2 recipient(s)");
        const auto mails = SmtpPeer::shared().mails();
        ASSERT_EQ(mails.size(), 1u) << c.what;
        EXPECT_EQ(mails[0]["to"], json({"ops@example.com", "boss@example.com"}));
        const std::string data = mails[0]["data"];
        EXPECT_NE(data.find("Subject: Monthly report\r\n"), std::string::npos) << data;
        EXPECT_EQ(mime_tree(data), c.tree) << c.what;
    }
}

TEST_F(AlertMailPeer, ABadAddressStopsTheMailBeforeAnyConnection) {
    auto s = settings(SmtpSecurity::none, "PLAIN");
    // Nothing listens on this port, so an attempt to connect would yield a connection error
    // instead of the address errors expected below.
    s.smtp_port = static_cast<std::uint16_t>(unused_port());
    auto sent = send_report_mail(s, {"ops@example.com", "not-an-address"}, "s", "t", std::nullopt, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "to 'not-an-address': Missing domain or user");
    // settings() left one good To address, so only the From can fail here.
    s.from = "nobody";
    EXPECT_EQ(email_alert(s, fixed_alert("warning", "t", "m")).detail, "from 'nobody': Missing domain or user");
    // With good addresses the same settings do try to connect.
    s.from = "plant@example.com";
    EXPECT_TRUE(email_alert(s, fixed_alert("warning", "t", "m")).detail.starts_with("Connection error"));
}

}  // namespace
}  // namespace kelm::insight
