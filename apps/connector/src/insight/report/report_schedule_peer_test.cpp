// The monthly mailing under a fake clock, mailing through the SMTP peer
// (scripts/peers/smtp.sh): the mark, the due day and hour in the report's
// zone, and the 15-minute spacing of attempts the peer refuses.
#include "insight/report/report_schedule.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "insight/insight_test_support.hpp"
#include "insight/mime_tree_test_support.hpp"
#include "insight/report/report_test_support.hpp"
#include "nodes/email/smtp_send.hpp"

namespace kelm::insight {
namespace {

namespace asio = boost::asio;
using namespace testing;
using testing_support::mime_tree;
using testing_support::SmtpPeer;

// Each tick moves the clock to its time; after the last the task ends.
struct FakeClock {
    std::vector<std::int64_t> ticks;
    std::size_t next = 0;
    std::int64_t now = 0;
};

// Moves the clock before yielding true, so the task reads this tick's time from wall_ms right
// after. The clock is held by reference and has to outlive the task.
asio::awaitable<bool> fake_tick(FakeClock& clock) {
    if (clock.next >= clock.ticks.size()) co_return false;
    clock.now = clock.ticks[clock.next++];
    co_return true;
}

// One call of the sender, refused or not, stamped with the fake time.
struct Attempt {
    std::int64_t at;
    std::string subject;
    bool sent;
};

class ReportSchedulePeer : public ::testing::Test {
protected:
    // A peer that is not installed skips the test, while one that is installed but does not start
    // fails it. The peer is shared between tests, so its mails are dropped first to let each test
    // count its own.
    void SetUp() override {
        auto& smtp = SmtpPeer::shared();
        if (smtp.skipped()) GTEST_SKIP() << "the SMTP peer is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(smtp.started()) << "scripts/peers/smtp.sh start failed";
        smtp.forget_mails();
    }

    // Passes no alerts address block, so the report's own SMTP settings are the only ones
    // report_smtp can find.
    static ReportSettings settings(std::string zone, std::uint32_t day, std::uint32_t hour,
                                   std::vector<std::string> recipients = {"ops@example.com"}) {
        telemetry::EmailAlertConfig smtp;
        smtp.smtp_host = "127.0.0.1";
        smtp.security = telemetry::SmtpSecurity::none;
        smtp.smtp_port = SmtpPeer::shared().port("PLAIN");
        smtp.from = "Plant <plant@example.com>";
        smtp.timeout_secs = 10;
        ReportConfig report;
        report.timezone = std::move(zone);
        // The flag is on for completeness: report_mail_schedule does not look at it, only
        // start_report_schedule does.
        report.schedule = {true, day, hour};
        report.recipients = std::move(recipients);
        report.email = smtp;
        return make_report_settings(report, std::nullopt, "Plant");
    }

    // Runs the task over the ticks to its end; the attempts it made.
    std::vector<Attempt> run(InsightStore& store, ReportSettings s, std::vector<std::int64_t> ticks) {
        FakeClock clock{std::move(ticks)};
        // The task reads the clock for the first-start mark before it awaits a tick, so the clock
        // must already stand at the first tick's time; left at 0, the mark would come from 1970.
        clock.now = clock.ticks.empty() ? 0 : clock.ticks.front();
        std::vector<Attempt> attempts;
        asio::io_context io;
        asio::thread_pool pool(1);
        ReportScheduleParts parts;
        // The caller keeps ownership of the store, hence the deleter that does nothing; the task
        // has ended before run returns.
        parts.store = std::shared_ptr<InsightStore>(&store, [](InsightStore*) {});
        parts.settings = std::move(s);
        // No peers pool is given, so attempts run on this one.
        parts.blocking = pool.get_executor();
        parts.next_tick = [&clock] { return fake_tick(clock); };
        parts.wall_ms = [&clock] { return clock.now; };
        // Runs on the pool thread while the task is suspended waiting for the result, so clock and
        // attempts need no lock. It still sends through the real function and only records what
        // came back.
        parts.send = [&](const telemetry::EmailAlertConfig& smtp, const std::vector<std::string>& to,
                         const ReportMail& mail) {
            auto sent = send_service_report_mail(smtp, to, mail);
            attempts.push_back({clock.now, mail.subject, sent.has_value()});
            return sent;
        };
        asio::co_spawn(io, report_mail_schedule(std::move(parts)), asio::detached);
        // Returns once the task has finished, which happens after fake_tick has run out of times.
        io.run();
        pool.join();
        return attempts;
    }
};

// The first tick seeds 2026-02, making March the candidate. Until 1 April 06:00 the latest due
// month is still February, so the earlier ticks send nothing; at 06:01 the candidate is already
// April.
TEST_F(ReportSchedulePeer, FirstStartMarksThePreviousMonthAndMailsWhenDue) {
    StoreDir dir;
    auto store = long_store(dir);
    const auto attempts = run(*store, settings("UTC", 1, 6),
                              {1773568800000,    // 15 March 10:00
                               1775001540000,    // 31 March 23:59
                               1775023140000,    // 1 April 05:59
                               1775023200000,    // 1 April 06:00: March is due
                               1775023260000});  // 06:01: already mailed
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].at, 1775023200000);
    EXPECT_EQ(attempts[0].subject, "Plant service report 2026-03");
    EXPECT_TRUE(attempts[0].sent);
    EXPECT_EQ(store->report_sent(), "2026-03");
    const auto mails = SmtpPeer::shared().mails();
    ASSERT_EQ(mails.size(), 1u);
    // The HTML appears twice, as the alternative body and as an attachment, followed by the CSV
    // tables.
    EXPECT_EQ(mime_tree(mails[0]["data"]),
              "multipart/mixed[multipart/alternative[text/plain;utf-8, text/html;utf-8], "
              "text/html;utf-8 service-report-2026-03.html, text/csv;utf-8 service-report-2026-03-flows.csv, "
              "text/csv;utf-8 service-report-2026-03-systems.csv, text/csv;utf-8 service-report-2026-03-daily.csv, "
              "text/csv;utf-8 service-report-2026-03-breaches.csv, "
              "text/csv;utf-8 service-report-2026-03-incidents.csv]");
}

TEST_F(ReportSchedulePeer, DueMonthsByMarkZoneDayAndHour) {
    // In the February row the ticks are 22:59 and 23:00 on the 28th, and only the second makes
    // January due. The 2030 row ticks on 1 April 2026, 1 February 2030 and 1 March 2030 at 06:00:
    // the candidate is 2030-02, so the first two send nothing.
    const struct {
        const char* what;
        const char* zone;
        std::uint32_t day, hour;
        const char* mark;
        std::vector<std::int64_t> ticks;
        std::vector<std::int64_t> attempts_at;
        const char* subject;
        const char* mark_after;
    } cases[] = {
        {"down from 31 March to 3 April 10:00", "UTC", 1, 6, "2026-02", {1775210400000}, {1775210400000},
         "Plant service report 2026-03", "2026-03"},
        {"day 28 hour 23 in February", "UTC", 28, 23, "2025-12", {1772319540000, 1772319600000}, {1772319600000},
         "Plant service report 2026-01", "2026-01"},
        {"a mark of 2030-01 set by hand", "UTC", 1, 6, "2030-01", {1775023200000, 1896156000000, 1898575200000},
         {1898575200000}, "Plant service report 2030-02", "2030-02"},
        {"Jakarta 06:00 is 23:00 UTC the day before", "Asia/Jakarta", 1, 6, "2026-02",
         {1774997940000, 1774998000000}, {1774998000000}, "Plant service report 2026-03", "2026-03"},
    };
    for (const auto& c : cases) {
        StoreDir dir;
        auto store = long_store(dir);
        // Writing the mark beforehand keeps the task from seeding its own from the clock.
        ASSERT_TRUE(store->set_report_sent(c.mark));
        const auto attempts = run(*store, settings(c.zone, c.day, c.hour), c.ticks);
        // Has to stop the test on a mismatch, as the loop below indexes attempts_at by the number
        // of attempts made.
        ASSERT_EQ(attempts.size(), c.attempts_at.size()) << c.what;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i].at, c.attempts_at[i]) << c.what;
            EXPECT_EQ(attempts[i].subject, c.subject) << c.what;
            EXPECT_TRUE(attempts[i].sent) << c.what;
        }
        EXPECT_EQ(store->report_sent(), c.mark_after) << c.what;
    }
}

// The ticks are 06:00, 06:10, 06:15, 06:29 and 06:30. The wait counts from the last attempt, so
// 06:29 is 14 minutes after 06:15 and is passed over, while exactly 15 minutes is enough.
TEST_F(ReportSchedulePeer, RefusedMailIsRetriedEveryFifteenMinutes) {
    StoreDir dir;
    auto store = long_store(dir);
    ASSERT_TRUE(store->set_report_sent("2026-02"));
    const auto attempts = run(*store, settings("UTC", 1, 6, {"soft@example.com"}),
                              {1775023200000, 1775023800000, 1775024100000, 1775024940000, 1775025000000});
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].at, 1775023200000);  // 06:00
    EXPECT_EQ(attempts[1].at, 1775024100000);  // 06:15
    EXPECT_EQ(attempts[2].at, 1775025000000);  // 06:30
    for (const auto& a : attempts) EXPECT_FALSE(a.sent);
    // Refusals leave the mark alone, which is what keeps March due on later ticks.
    EXPECT_EQ(store->report_sent(), "2026-02");
    EXPECT_TRUE(SmtpPeer::shared().mails().empty());
}

TEST_F(ReportSchedulePeer, UnknownZoneOrNoSmtpEndsAtOnce) {
    StoreDir dir;
    auto store = long_store(dir);
    EXPECT_TRUE(run(*store, settings("asia/jakarta", 1, 6), {1775023200000}).empty());
    auto no_smtp = settings("UTC", 1, 6);
    // With no alerts settings to fall back on, report_smtp now returns null.
    no_smtp.report.email.reset();
    EXPECT_TRUE(run(*store, no_smtp, {1775023200000}).empty());
    // Ended before the mark was read or written.
    EXPECT_FALSE(store->report_sent());
}

}  // namespace
}  // namespace kelm::insight
