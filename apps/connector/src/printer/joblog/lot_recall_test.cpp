/*
 * Checks the recall report both through a real job log and on hand-made rows. The fixture tests
 * insert jobs into a log in a temporary directory and read them back with build_lot_recall, so the
 * filter and row order are covered too. The plain tests pass vectors straight to lot_recall_of,
 * which spares the limit test 100,000 inserts.
 */
#include "printer/joblog/lot_recall.hpp"

#include <gtest/gtest.h>

#include "secrets/secrets_test_support.hpp"

namespace kelm::printer {
namespace {

using secrets::testing::TempDir;

// Filled by position in the tests, so the field order matters. In the optional fields {} means
// absent, while "" is a present, empty text.
struct Row {
    std::string printer;
    std::optional<std::string> line, lot, batch, product, order, code;
    std::string status = "ok";
    driver::ConfirmLevel confirmation = driver::ConfirmLevel::sent;
    std::string verify = "none";
};

class LotRecallTest : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE needs it; a failed insert ends this helper, not the calling
    // test.
    void add(const Row& r) {
        JobLogEntry e;
        e.printer_id = r.printer;
        e.source = "flow";
        e.status = r.status;
        e.detail = r.status;
        e.line = r.line;
        e.lot = r.lot;
        e.batch = r.batch;
        e.product = r.product;
        e.order_ref = r.order;
        e.code = r.code;
        e.confirmation = r.confirmation;
        e.verify_state = r.verify;
        ASSERT_TRUE(log->insert(std::move(e)));
    }
    // A failed query is recorded as a test failure and yields an empty report, so the caller's
    // checks still run.
    LotRecall recall(const std::string& key) {
        JobLogQuery filter;
        filter.lot_or_batch = key;
        auto out = build_lot_recall(*log, key, filter);
        EXPECT_TRUE(out) << out.error().chain();
        return out.value_or(LotRecall{});
    }

    // Declared before `log`, whose path is built from it; members are destroyed in reverse order,
    // so the log reference goes first.
    TempDir dir;
    JobLogRef log = JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();
};

TEST_F(LotRecallTest, TotalsPrinterRowsAndFailures) {
    using enum driver::ConfirmLevel;
    add({"p2", "L1", "LOT-7", {}, "P1", "SO-1", "C1"});
    add({"p1", {}, "LOT-7", {}, "P1", "SO-2", "C2"});
    // Sent without confirmation: counted, not printed, its code unseen.
    add({"p1", "L1", "LOT-7", {}, "P2", "", "C9", "ok", none});
    // Carries the key as its batch, not its lot, and must still be found. It is both failed and
    // unverified, and its code does not count because it was not printed.
    add({"p1", "L1", {}, "LOT-7", {}, "SO-1", "C3", "timeout", none, "unverified"});
    // Supplies C3 from a printed job, which makes it the first code of p1 on L1.
    add({"p1", "L1", "LOT-7", {}, "P1", {}, "C3", "ok", printed, "verified"});
    add({"p1", "L1", "LOT-7", {}, {}, {}, "", "ok", acked, "unverified"});
    add({"p1", "L1", "LOT-7", {}, {}, {}, "C1", "ok", acked, "pending"});
    // Belongs to another lot; if it leaked in there would be eight jobs and a fourth printer row.
    add({"p3", "L2", "OTHER", {}, "P1", {}, "C1"});

    const auto r = recall("LOT-7");
    EXPECT_EQ(r.key, "LOT-7");
    EXPECT_TRUE(r.generated_at.ends_with("Z"));
    const auto& s = r.summary;
    EXPECT_EQ(s.jobs, 7u);
    // The C9 job and the timed-out one are the two left out.
    EXPECT_EQ(s.printed, 5u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.verified, 1u);
    EXPECT_EQ(s.unverified, 2u);
    EXPECT_EQ(s.pending, 1u);
    // C1, C2, C3 and the empty code.
    EXPECT_EQ(s.codes, 4u);
    EXPECT_EQ(s.first_ts, r.jobs.front().job.ts);
    EXPECT_EQ(s.last_ts, r.jobs.back().job.ts);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"L1"}));
    // P2 comes only from the unprinted C9 job: names are gathered from printed and unprinted jobs
    // alike.
    EXPECT_EQ(s.products, (std::vector<std::string>{"P1", "P2"}));
    EXPECT_EQ(s.orders, (std::vector<std::string>{"SO-1", "SO-2"}));
    EXPECT_FALSE(s.truncated);

    // The groups are p1 without a line, p1 on L1 and p2 on L1, in that order, although p2 was
    // logged first.
    ASSERT_EQ(r.printers.size(), 3u);
    EXPECT_EQ(r.printers[0].printer_id, "p1");
    EXPECT_FALSE(r.printers[0].line.has_value());
    EXPECT_EQ(r.printers[0].jobs, 1u);
    const auto& p1 = r.printers[1];
    EXPECT_EQ(p1.line, "L1");
    EXPECT_EQ(p1.jobs, 5u);
    // Five jobs give three printed and one failed; the C9 job falls in neither count.
    EXPECT_EQ(p1.printed, 3u);
    EXPECT_EQ(p1.failed, 1u);
    EXPECT_EQ(p1.unverified, 2u);
    // C9 and the timed-out C3 are passed over, leaving C3, the empty code and C1 in row order.
    EXPECT_EQ(p1.first_code, "C3");
    EXPECT_EQ(p1.last_code, "C1");
    EXPECT_EQ(r.printers[2].printer_id, "p2");

    // Failed or unverified, once each, in id order.
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].job.status, "timeout");
    EXPECT_FALSE(r.failures[0].printed);
    // An absent code would not equal "", so this also shows that the empty text survived storage.
    EXPECT_EQ(r.failures[1].job.code, "");
    EXPECT_TRUE(r.failures[1].printed);
    ASSERT_EQ(r.jobs.size(), 7u);
    EXPECT_LT(r.jobs[0].job.id, r.jobs[6].job.id);
    EXPECT_FALSE(r.jobs[2].printed);

    const auto job = recall_job_json(r.jobs[0]);
    EXPECT_EQ(job["printed"], true);
    EXPECT_EQ(job["order"], "SO-1");
    const auto summary = recall_summary_json(s);
    EXPECT_EQ(summary["codes"], 4);
    EXPECT_EQ(summary["truncated"], false);
}

TEST_F(LotRecallTest, AnUnknownLotGivesAnEmptyReport) {
    add({"p1", "L1", "LOT-7"});
    const auto r = recall("LOT-8");
    EXPECT_EQ(r.summary.jobs, 0u);
    EXPECT_FALSE(r.summary.first_ts.has_value());
    EXPECT_FALSE(r.summary.last_ts.has_value());
    EXPECT_TRUE(r.printers.empty());
    EXPECT_TRUE(r.failures.empty());
    EXPECT_TRUE(r.jobs.empty());
    EXPECT_FALSE(r.summary.truncated);
    EXPECT_EQ(recall_summary_json(r.summary)["first_ts"], nullptr);
}

TEST(LotRecall, ReadingTheWholeLimitMarksTheReportCut) {
    std::vector<JobRecord> rows(kRecallReadLimit);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = static_cast<std::int64_t>(i + 1);
        rows[i].printer_id = "p1";
        rows[i].status = "ok";
        rows[i].confirmation = "sent";
    }
    // Passes a copy, since the same rows are used again one shorter, at 99,999, just below the
    // limit.
    EXPECT_TRUE(lot_recall_of("L", rows).summary.truncated);
    rows.pop_back();
    EXPECT_FALSE(lot_recall_of("L", std::move(rows)).summary.truncated);
}

// Lines, products and orders are listed once each, in the order the jobs
// first name them; absent and empty names are not listed.
TEST(LotRecall, NamesAreListedOnceInFirstSeenOrder) {
    // Covers a repeat next to an absent name, an empty name and a late repeat; b, a and c remain.
    const std::vector<std::optional<std::string>> names = {"b", "a", std::nullopt, "b", "", "c", "a"};
    std::vector<JobRecord> rows(names.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = static_cast<std::int64_t>(i + 1);
        rows[i].printer_id = "p1";
        rows[i].status = "ok";
        // The same name goes into all three fields, so one expected list serves for each.
        rows[i].line = rows[i].product = rows[i].order_ref = names[i];
    }
    const auto s = lot_recall_of("L", std::move(rows)).summary;
    const std::vector<std::string> expected = {"b", "a", "c"};
    EXPECT_EQ(s.lines, expected);
    EXPECT_EQ(s.products, expected);
    EXPECT_EQ(s.orders, expected);
}

}  // namespace
}  // namespace kelm::printer
