// The monthly report's mail as start-up wires it, seen through the running
// service and the SMTP peer: the active instance's schedule mails the month
// after the stored mark with the connector's name as its title, and the send
// route reads a body only when it is declared JSON.
#include <csignal>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/peer_script_test_support.hpp"
#include "insight/insight_test_support.hpp"
#include "insight/store/insight_store.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::insight::testing_support::SmtpPeer;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Runs the service as its own process on the files under `dir`, beside one SMTP peer that the
// whole suite shares. The peer outlives a single test, so SetUp empties its mail list; otherwise
// the exact mail counts asserted below would include an earlier test's mail.
class ReportMailProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    static void SetUpTestSuite() { SmtpPeer::shared(); }
    void SetUp() override {
        ServiceProcessTest::SetUp();
        auto& smtp = SmtpPeer::shared();
        // Asked before `started()`: a machine without the peer skips the test, while a peer that
        // is installed but does not come up fails it.
        if (smtp.skipped()) GTEST_SKIP() << "the SMTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(smtp.started()) << "scripts/peers/smtp.sh start failed";
        smtp.forget_mails();
    }
    // Day 1, hour 0 in UTC has already passed at whatever moment of a month the test runs, so an
    // enabled schedule need not be waited for. The report's own recipient differs from the `email`
    // section's `to`, which lets a test tell which list was used.
    std::string report_section(bool schedule) const {
        return fmt::format(
            "\ninsight:\n  report:\n    title: \"   \"\n    timezone: UTC\n    recipients: [ops@example.com]\n"
            "    schedule:\n      enabled: {}\n      day_of_month: 1\n      hour: 0\n    email:\n"
            "      smtp_host: 127.0.0.1\n      smtp_port: {}\n      security: none\n      from: plant@example.com\n"
            "      to: [alerts@example.com]\n",
            schedule ? "true" : "false", SmtpPeer::shared().port("PLAIN"));
    }
    // A POST whose headers the test writes itself.
    std::string post(const std::string& path, const std::string& headers, const std::string& body) {
        // `headers` is pasted in as it is, so it must be empty or consist of whole lines ending in
        // CRLF. `Connection: close` is what ends the read loop: the service closes the socket
        // after its answer and `read` returns 0.
        int fd = kelm::startup::test_support::connect_to(port);
        EXPECT_GE(fd, 0);
        const std::string req =
            fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\n{}{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                        path, bearer(), headers, body.size(), body);
        EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return answer;
    }
    // Opens the database file directly, so the tests call it after `stop()`, when the service has
    // exited. An empty result means no mark is stored; a store that does not open also fails the
    // test.
    std::optional<std::string> stored_mark() {
        auto store = kelm::insight::InsightStore::open(dir / "data" / "insight.db", {});
        EXPECT_TRUE(store);
        return store ? (*store)->report_sent() : std::nullopt;
    }
    void stop() {
        ::kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(30s), 0) << read_file(dir / "stderr");
    }
};

TEST_F(ReportMailProcess, TheActiveInstanceMailsTheMonthAfterTheMark) {
    fs::create_directories(dir / "data");
    {
        // The store is closed at the end of this block, before the service opens the same file.
        auto store = kelm::insight::InsightStore::open(dir / "data" / "insight.db", {}).value();
        ASSERT_TRUE(store->set_report_sent("2000-01"));
    }
    start({write_config(report_section(true)).string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    ASSERT_TRUE(wait_for_output("recipient(s)", 60s)) << read_file(dir / "stdout");
    const std::string log = read_file(dir / "stdout");
    // The mailed month depends on the date of the run, so it is taken from the log. The prefix has
    // 15 characters and YYYY-MM has 7, hence `at + 15` and the length 7.
    const auto at = log.find("monthly report ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string month = log.substr(at + 15, 7);
    EXPECT_NE(log.find("monthly report " + month + " mailed to 1 recipient(s)"), std::string::npos) << log;
    const auto mails = SmtpPeer::shared().mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["to"], json({"ops@example.com"}));
    // A blank report title falls back to the connector's name.
    EXPECT_NE(mails[0]["data"].get<std::string>().find("Subject: example service report " + month + "\r\n"),
              std::string::npos);
    stop();
    // The mark moves from 2000-01 to the month that was mailed.
    EXPECT_EQ(stored_mark(), month);
}

TEST_F(ReportMailProcess, TheSendRouteReadsOnlyADeclaredJsonBody) {
    start({write_config(report_section(false)).string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string plain =
        post("/api/reports/monthly/send", "Content-Type: text/plain\r\n", R"({"month":"2000-01"})");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 415")) << plain;
    EXPECT_TRUE(SmtpPeer::shared().mails().empty());

    // Without a Content-Type the request is accepted but its body is ignored, so the month it asks
    // for must not come back.
    const std::string bare = post("/api/reports/monthly/send", "", R"({"month":"2000-01"})");
    ASSERT_TRUE(bare.starts_with("HTTP/1.1 200")) << bare;
    const json answer = json::parse(bare.substr(bare.find("\r\n\r\n") + 4));
    EXPECT_EQ(answer["detail"], "sent to 1 recipient(s)");
    EXPECT_NE(answer["month"], "2000-01");  // the body was not read: the previous month
    // The refused request sent nothing, so this one mail belongs to the undeclared request.
    ASSERT_EQ(SmtpPeer::shared().mails().size(), 1u);

    // Month 13 has the right shape but does not exist; the 400 proves that a declared body is read
    // and checked.
    const std::string declared =
        post("/api/reports/monthly/send", "Content-Type: application/json\r\n", R"({"month":"2025-13"})");
    EXPECT_TRUE(declared.starts_with("HTTP/1.1 400")) << declared;
    EXPECT_NE(declared.find("month must be YYYY-MM"), std::string::npos) << declared;
    stop();
    // Neither the route nor a switched-off schedule writes the mark.
    EXPECT_FALSE(stored_mark());
}

}  // namespace
