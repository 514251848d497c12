/*
 * Runs the case digest against an in-memory store, with the clock fixed by each test and a sender
 * that records alerts instead of delivering them. Cases go in through plain SQL inserts. Some
 * tests then build or send the digest directly, while others call `tick`, which drives one
 * scheduled step to its end and leaves its effects in `sent_`, the day marker and the captured
 * log. The scheduled tests repeat `tick` at chosen instants on one store, so the marker carries
 * over from one step to the next.
 */
#include "finance/digest/case_digest.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log_capture_test_support.hpp"

namespace kelm::finance {
namespace {

namespace rs = ::kelm::pipeline::reconcile_store;
using nlohmann::json;

constexpr std::int64_t kADay = 86'400'000;
constexpr std::int64_t kAnHour = 3'600'000;
// The other January instants are offsets from this midnight; Jakarta is seven hours ahead, so
// 01:05 UTC is 08:05 there.
constexpr std::int64_t kSundayUtc = 1'767'484'800'000;  // 2026-01-04T00:00:00Z
constexpr std::int64_t kMondayUtc = kSundayUtc + kADay;
constexpr std::int64_t kMarchSecond = 1'772'409'600'000;  // 2026-03-02T00:00:00Z, a Monday

struct Seed {
    std::string key;
    std::int64_t created_ms;
    std::string status = "open";
    std::optional<std::string> assignee;
    std::int64_t amount_micro = 1'000'000;
    std::string name = "bank";
};

class CaseDigestTest : public ::testing::Test {
protected:
    // Day and kind are the same for each row, so report lines differ by key, amount, status, age
    // and assignee. The store lock is held until the function returns, which is before a test
    // builds a digest. A failed assertion ends this helper but not the test that called it.
    void add(const Seed& s) {
        auto held = store_->lock().value();
        auto insert = held.db()
                          .prepare(
                              "INSERT INTO recon_cases (name, day, kind, key, status, assignee, amount_micro, "
                              "sides_json, created_ms, updated_ms) VALUES "
                              "(?1, '2026-01-02', 'missing_left', ?2, ?3, ?4, ?5, '[]', ?6, ?6)")
                          .value();
        insert.bind(1, s.name).bind(2, s.key).bind(3, s.status).bind(4, s.assignee).bind(5, s.amount_micro);
        insert.bind(6, s.created_ms);
        ASSERT_TRUE(insert.run());
    }
    // Ages are measured from the `now_ms` given here. When no digest comes back the expectations
    // fail and an empty alert is returned, so the test goes on without dereferencing an empty
    // optional.
    core::Alert digest_at(std::int64_t now_ms) {
        rs::CaseStore cases(*store_, [now_ms] { return now_ms; });
        auto built = build_case_digest(cases);
        EXPECT_TRUE(built) << built.error().chain();
        EXPECT_TRUE(built && *built);
        return built && *built ? **built : core::Alert{};
    }
    // One scheduled step at `now_ms`, run to its end.
    void tick(const FinanceConfig& settings, std::int64_t now_ms) {
        // `peers` stays unset, so building and sending run on `blocking`, that is on a thread of
        // `pool_`. The sender touches `sent_` and `outcomes_` from there, while the test thread
        // waits in `tick` and reads them afterwards.
        DigestRun run{.blocking = pool_.get_executor(),
                      .store = store_,
                      .now_ms = [now_ms] { return now_ms; },
                      .send =
                          [this](const core::Alert& alert) {
                              sent_.push_back(alert);
                              return outcomes_;
                          }};
        boost::asio::io_context io;
        auto done =
            boost::asio::co_spawn(io, run_case_digest_if_due(settings, std::move(run)), boost::asio::use_future);
        // The coroutine is resumed by this thread, so the loop has to run before `get`; the other
        // way round `get` would wait for ever. `get` also rethrows an exception that left the
        // coroutine.
        io.run();
        done.get();
    }
    // The time has a leading blank, a one-digit hour and a trailing no-break space, and the zone
    // starts with an em space. The tests using these settings therefore also check that Unicode
    // blanks are trimmed and that "8:05" is read as 08:05.
    static FinanceConfig in_jakarta(bool weekdays_only = false) {
        FinanceConfig settings;
        settings.cases.digest.time = " 8:05\u00a0";
        settings.cases.digest.timezone = "\u2003Asia/Jakarta ";
        settings.cases.digest.weekdays_only = weekdays_only;
        return settings;
    }

    boost::asio::thread_pool pool_{2};
    std::shared_ptr<rs::ReconcileStore> store_ = rs::ReconcileStore::in_memory().value();
    std::vector<core::Alert> sent_;
    // What the recording sender answers: one channel that delivered. A test changes it before a
    // tick to play a refusal or an installation without channels.
    std::vector<insight::ChannelResult> outcomes_{{"HTTP 200", "webhook", true}};
};

TEST_F(CaseDigestTest, TheAlertCarriesTheCountsTheReportLinesAndTheTenOldestCases) {
    const std::int64_t now = kMondayUtc;
    add({.key = "K-1", .created_ms = now - 3 * kADay, .assignee = "ana", .amount_micro = 12'500'000});
    add({.key = "K-2", .created_ms = now - 2 * kADay, .status = "investigating", .assignee = "bo"});
    add({.key = "K-3", .created_ms = now - kADay, .name = "card"});
    // At nine days this would be the oldest case and push the severity to critical, so the
    // expected 3.0 days and "warning" also prove that resolved cases are left out.
    add({.key = "K-done", .created_ms = now - 9 * kADay, .status = "resolved"});
    const auto alert = digest_at(now);
    EXPECT_EQ(alert.kind, "case_digest");
    EXPECT_EQ(alert.severity, "warning");
    EXPECT_EQ(alert.title, "3 open reconciliation exception case(s), oldest 3.0 days");
    // The total is 12.50 + 1.00 + 1.00 = 14.50, of which the two "bank" cases make 13.50. K-3 is
    // the one without an assignee.
    EXPECT_EQ(alert.message,
              "3 cases need work (1 investigating, 1 unassigned), 14.50 at stake, oldest 3.0 days.\n"
              "\nBy report:\n"
              "- bank: 1 open, 1 investigating, 13.50\n"
              "- card: 1 open, 0 investigating, 1.00\n"
              "\nOldest 3:\n"
              "- #1 2026-01-02 missing_left K-1 12.50 (open, 3 d, ana)\n"
              "- #2 2026-01-02 missing_left K-2 1.00 (investigating, 2 d, bo)\n"
              "- #3 2026-01-02 missing_left K-3 1.00 (open, 1 d, unassigned)\n");
    EXPECT_EQ(alert.value, 3.0);
    EXPECT_EQ(alert.details, (std::vector<std::pair<std::string, std::string>>{
                                 {"open", "2"}, {"investigating", "1"}, {"unassigned", "1"}, {"oldest_days", "3.0"}}));

    // Twelve more make fifteen active cases, yet the list stops at ten and still starts with the
    // oldest, #1.
    for (int i = 0; i < 12; ++i) add({.key = "N-" + std::to_string(i), .created_ms = now - kAnHour});
    const auto many = digest_at(now);
    EXPECT_NE(many.message.find("\nOldest 10:\n- #1 "), std::string::npos) << many.message;
}

// An age of 6.96 days is shown as 7.0 in the title but stays below the limit of 7, so title and
// severity must not be worked out from the same rounded number.
TEST_F(CaseDigestTest, SeverityIsJudgedOnTheUnroundedAge) {
    struct Case {
        double age_days;
        const char* severity;
        const char* title;
    };
    for (const auto& c : {Case{7.0, "critical", "1 open reconciliation exception case(s), oldest 7.0 days"},
                          Case{6.96, "warning", "1 open reconciliation exception case(s), oldest 7.0 days"},
                          Case{6.9, "warning", "1 open reconciliation exception case(s), oldest 6.9 days"}}) {
        SCOPED_TRACE(c.age_days);
        // A fresh store for each age keeps the count at one; otherwise the 7.0 day case of the
        // first pass would remain the oldest.
        store_ = rs::ReconcileStore::in_memory().value();
        add({.key = "K", .created_ms = kMondayUtc - static_cast<std::int64_t>(c.age_days * kADay)});
        const auto alert = digest_at(kMondayUtc);
        EXPECT_EQ(alert.severity, c.severity);
        EXPECT_EQ(alert.title, c.title);
    }
}

TEST_F(CaseDigestTest, AReportLineWithoutItsNameOrCountsShowsWhatItHas) {
    // The summary is built by hand to hold gaps the store need not produce. A missing name and a
    // name that is a number both show as "?", missing counts print as null, and a missing amount
    // prints as 0.00.
    const json summary = {{"active", 1},
                          {"by_ledger", json::array({{{"amount", 2.5}}, {{"ledger", 7}, {"open", 1}}})},
                          {"oldest_days", "old"}};
    const auto alert = case_digest_alert(summary, 0.0, {});
    EXPECT_EQ(alert.message,
              "1 cases need work (0 investigating, 0 unassigned), 0.00 at stake, oldest 0.0 days.\n"
              "\nBy report:\n- ?: null open, null investigating, 2.50\n- ?: 1 open, null investigating, 0.00\n"
              "\nOldest 0:\n");
}

TEST_F(CaseDigestTest, SendingAnswersTheChannelCountsAndNothingWithoutOpenCases) {
    rs::CaseStore cases(*store_, [] { return kMondayUtc; });
    // Answers as if no channel were configured. That differs from having no open case: with a case
    // the result is an object with zero channels, without one it is an empty optional.
    const DigestSender none = [](const core::Alert&) { return std::vector<insight::ChannelResult>{}; };
    auto empty = send_case_digest(cases, none);
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_FALSE(*empty);

    add({.key = "K", .created_ms = kMondayUtc - kADay});
    auto unsent = send_case_digest(cases, none);
    ASSERT_TRUE(unsent && *unsent);
    EXPECT_EQ(**unsent, (json{{"channels", 0},
                              {"delivered", 0},
                              {"title", "1 open reconciliation exception case(s), oldest 1.0 days"}}));
    const DigestSender two = [](const core::Alert&) {
        return std::vector<insight::ChannelResult>{{"HTTP 200", "webhook", true}, {"HTTP 500", "teams", false}};
    };
    auto sent = send_case_digest(cases, two);
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((**sent)["channels"], 2);
    EXPECT_EQ((**sent)["delivered"], 1);
    // Three direct sends have left the marker unset, so sending by hand does not use up the
    // scheduled digest of that day.
    EXPECT_FALSE(read_digest_day(*store_));
}

TEST_F(CaseDigestTest, NoOpenCaseLogsAtDebugAndStillMarksTheDay) {
    core::test_support::LogCapture log("kelm_loom::finance::digest");
    // The default settings mean 08:00 UTC, and this tick is at 09:00.
    tick(FinanceConfig{}, kMarchSecond + 9 * kAnHour);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug: case digest for 2026-03-02: no open cases"});
    EXPECT_EQ(read_digest_day(*store_), "2026-03-02");
}

TEST_F(CaseDigestTest, JakartaMorningSendsOnceAtOrAfterTheTime) {
    add({.key = "K", .created_ms = kSundayUtc - kADay});
    core::test_support::LogCapture log("kelm_loom::finance::digest");
    const FinanceConfig settings = in_jakarta();
    // 08:04 and 08:05 in Jakarta (UTC+7) on Monday 2026-01-05.
    tick(settings, kMondayUtc + kAnHour + 4 * 60'000);
    // Too early leaves no mark either, which is what lets the tick one minute later send on the
    // same day.
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(read_digest_day(*store_));
    tick(settings, kMondayUtc + kAnHour + 5 * 60'000);
    ASSERT_EQ(sent_.size(), 1U);
    EXPECT_EQ(read_digest_day(*store_), "2026-01-05");
    // 17:00 on the same Jakarta day: the marker already holds that day, so nothing goes out.
    tick(settings, kMondayUtc + 10 * kAnHour);
    EXPECT_EQ(sent_.size(), 1U);
    // One line for three ticks: the early one and the repeated one are silent. The case dates from
    // Saturday 00:00 UTC, about 2.05 days before the send, hence 2.0.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"info: case digest for 2026-01-05 sent: {\"channels\":1,\"delivered\":1,"
                                       "\"title\":\"1 open reconciliation exception case(s), oldest 2.0 days\"}"});
    // The next local day has a digest of its own.
    tick(settings, kMondayUtc + kADay + kAnHour + 10 * 60'000);
    EXPECT_EQ(sent_.size(), 2U);
    EXPECT_EQ(read_digest_day(*store_), "2026-01-06");
}

TEST_F(CaseDigestTest, WeekdaysOnlySkipsTheSundayAndSendsOnMonday) {
    add({.key = "K", .created_ms = kSundayUtc - kADay});
    const FinanceConfig settings = in_jakarta(true);
    tick(settings, kSundayUtc + 5 * kAnHour);  // 12:00 Sunday in Jakarta
    EXPECT_TRUE(sent_.empty());
    // A marker written on the skipped Sunday would claim a digest that was never sent.
    EXPECT_FALSE(read_digest_day(*store_));
    tick(settings, kMondayUtc + 2 * kAnHour);
    EXPECT_EQ(sent_.size(), 1U);
    EXPECT_EQ(read_digest_day(*store_), "2026-01-05");
}

TEST_F(CaseDigestTest, SettingsThatStopTheStepLeaveNoMarkAndSendNothing) {
    add({.key = "K", .created_ms = kSundayUtc});
    struct Case {
        const char* why;
        FinanceConfig settings;
    };
    FinanceConfig off;
    off.cases.digest.enabled = false;
    FinanceConfig bad_time;
    bad_time.cases.digest.time = "8h05";
    FinanceConfig bad_zone;
    bad_zone.cases.digest.timezone = "Mars/Olympus";
    FinanceConfig late;
    late.cases.digest.time = "23:59";
    core::test_support::LogCapture log("kelm_loom::finance::digest");
    for (const auto& c : {Case{"disabled", off}, Case{"unreadable time", bad_time}, Case{"unknown zone", bad_zone},
                          Case{"before the time", late}}) {
        SCOPED_TRACE(c.why);
        // Noon UTC is past the default 08:00, so the first three cases are stopped by their own
        // broken or disabled setting, and the last because 23:59 is still to come.
        tick(c.settings, kMondayUtc + 12 * kAnHour);
        EXPECT_TRUE(sent_.empty());
        EXPECT_FALSE(read_digest_day(*store_));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CaseDigestTest, AMarkerThatCannotBeWrittenStillSendsAndSendsAgainNextTick) {
    add({.key = "K", .created_ms = kSundayUtc});
    {
        auto held = store_->lock().value();
        // Without the table the marker can be neither written nor read, so each tick finds the day
        // unmarked.
        ASSERT_TRUE(held.db().exec("DROP TABLE recon_meta"));
    }
    EXPECT_FALSE(write_digest_day(*store_, "2026-01-05"));
    tick(FinanceConfig{}, kMondayUtc + 9 * kAnHour);
    tick(FinanceConfig{}, kMondayUtc + 10 * kAnHour);
    // Both ticks fall on one day. A marker failure costs a repeated digest rather than a lost one.
    EXPECT_EQ(sent_.size(), 2U);
}

TEST_F(CaseDigestTest, ADigestNoChannelTookIsLoggedAsNotDelivered) {
    add({.key = "K", .created_ms = kSundayUtc});
    core::test_support::LogCapture log("kelm_loom::finance::digest");
    // A channel that refused and, further down, no channel at all end in the same warning; the
    // counts in the JSON tell them apart. The ages are 33 and 57 hours, 1.375 and 2.375 days,
    // shown as 1.4 and 2.4.
    outcomes_ = {{"HTTP 500 down", "webhook", false}};
    tick(FinanceConfig{}, kMondayUtc + 9 * kAnHour);
    outcomes_.clear();
    tick(FinanceConfig{}, kMondayUtc + kADay + 9 * kAnHour);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning: case digest for 2026-01-05 was not delivered by any channel: {\"channels\":1,"
                  "\"delivered\":0,\"title\":\"1 open reconciliation exception case(s), oldest 1.4 days\"}",
                  "warning: case digest for 2026-01-06 was not delivered by any channel: {\"channels\":0,"
                  "\"delivered\":0,\"title\":\"1 open reconciliation exception case(s), oldest 2.4 days\"}"}));
}

TEST_F(CaseDigestTest, AStoreFailureIsLoggedAsFailedAfterTheDayWasMarked) {
    add({.key = "K", .created_ms = kSundayUtc});
    {
        auto held = store_->lock().value();
        // Just the case table goes away; `recon_meta` still works, so marking succeeds and
        // building the digest fails.
        ASSERT_TRUE(held.db().exec("ALTER TABLE recon_cases RENAME TO gone"));
    }
    core::test_support::LogCapture log("kelm_loom::finance::digest");
    tick(FinanceConfig{}, kMondayUtc + 9 * kAnHour);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_TRUE(log.lines()[0].starts_with("warning: case digest for 2026-01-05 failed: ")) << log.lines()[0];
    // The day is marked before the digest is built, so a failed build is not tried again until the
    // next local day.
    EXPECT_EQ(read_digest_day(*store_), "2026-01-05");
    EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace kelm::finance
