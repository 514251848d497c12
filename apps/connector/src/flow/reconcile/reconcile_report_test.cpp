/*
 * Checks the path from rows through index and comparison to each rendered form against exact
 * expected output. Most tests go through `run`, which indexes both sides, compares them and fills
 * the fields the comparison leaves open; the rest call the index or the amount helpers directly.
 * Amounts are given in micro-units and expected in units, so 100 * kUnit shows up as 100. Expected
 * strings cover separators, line ends and key order, so a change to a form has to be made here as
 * well.
 */
#include "flow/reconcile/reconcile_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::pipeline::reconcile {
namespace {

// One unit in micro-units; a bare 1 in a row therefore means 0.000001.
constexpr std::int64_t kUnit = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Pads to two digits so that byte order equals numeric order: without it "K10" would sort before
// "K2". Holds for 0 to 99.
std::string fmt_key(int i) {
    return (i < 10 ? "K0" : "K") + std::to_string(i);
}

SideRow row(std::string key, std::optional<std::int64_t> micro) {
    return SideRow{std::move(key), micro};
}

// The indexes need to live only until `compare_sides` returns, since the report copies labels,
// texts and totals out of them.
ReconcileReport run(const std::vector<SideRow>& left, const std::vector<SideRow>& right, std::int64_t tolerance,
                    std::uint64_t max_exceptions = 1000, bool ignore_case = false) {
    const auto l = index_side_rows(left, ignore_case);
    const auto r = index_side_rows(right, ignore_case);
    auto report = compare_sides({"doku", &l}, {"netsuite", &r}, tolerance, max_exceptions);
    report.name = "doku-vs-netsuite";
    report.day = "2026-10-30";
    // The comparison takes the tolerance in micro-units but the report holds units: 10'000 becomes
    // 0.01.
    report.tolerance = static_cast<double>(tolerance) / 1e6;
    return report;
}

// The worked example: matched A, D booked only on the right, B only on the
// left, C off by -50.
ReconcileReport example() {
    return run({row("A", 100 * kUnit), row("B", 200 * kUnit), row("C", 300 * kUnit)},
               {row("A", 100 * kUnit), row("C", 250 * kUnit), row("D", 70 * kUnit)}, 10'000);
}

TEST(ReconcileReportTest, WorkedExampleGoldenForms) {
    const auto r = example();
    EXPECT_EQ(r.matched, 1u);
    EXPECT_EQ(r.missing_left, 1u);
    EXPECT_EQ(r.missing_right, 1u);
    EXPECT_EQ(r.amount_mismatch, 1u);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.truncated);
    // 100 + 200 + 300 on the left and 100 + 250 + 70 on the right; totals include the keys that
    // did not match.
    EXPECT_EQ(r.left, (SideSummary{"doku", 3, 600.0}));
    EXPECT_EQ(r.right, (SideSummary{"netsuite", 3, 420.0}));
    ASSERT_EQ(r.exceptions.size(), 3u);
    // D comes first although its key sorts last, because the list is grouped by kind before key.
    EXPECT_EQ(r.exceptions[0], (Exception{ExceptionKind::missing_left, "D", {}, 70.0, {}}));
    EXPECT_EQ(r.exceptions[1], (Exception{ExceptionKind::missing_right, "B", 200.0, {}, {}}));
    EXPECT_EQ(r.exceptions[2], (Exception{ExceptionKind::amount_mismatch, "C", 300.0, 250.0, -50.0}));

    const std::string headline =
        "Reconciliation doku-vs-netsuite 2026-10-30: 3 exception(s) (1 missing in netsuite, 1 missing in doku, "
        "1 amount mismatch)";
    EXPECT_EQ(reconcile_headline(r), headline);
    EXPECT_EQ(reconcile_report_text(r), headline +
                                            "\n\n"
                                            "doku: 3 keys, total 600\n"
                                            "netsuite: 3 keys, total 420\n"
                                            "matched: 1\n"
                                            "\n"
                                            "missing_left D: amount 70\n"
                                            "missing_right B: amount 200\n"
                                            "amount_mismatch C: doku 300 vs netsuite 250 (difference -50)\n");
    // A one-sided exception leaves the other side's amount and the difference empty, so D has its
    // 70 in the second amount column.
    EXPECT_EQ(reconcile_report_csv(r),
              "kind,key,doku_amount,netsuite_amount,difference\r\n"
              "missing_left,D,,70,\r\n"
              "missing_right,B,200,,\r\n"
              "amount_mismatch,C,300,250,-50\r\n");
    // Stored keys keep their written order, and whole doubles are dumped with ".0".
    EXPECT_EQ(exceptions_json(r.exceptions),
              R"([{"kind":"missing_left","key":"D","left_amount":null,"right_amount":70.0,"difference":null},)"
              R"({"kind":"missing_right","key":"B","left_amount":200.0,"right_amount":null,"difference":null},)"
              R"({"kind":"amount_mismatch","key":"C","left_amount":300.0,"right_amount":250.0,"difference":-50.0}])");

    const auto record = report_record(r);
    EXPECT_EQ(record["subject"], headline);
    // The record uses the sorting JSON type, so its keys come out alphabetically, unlike the
    // stored list above.
    EXPECT_EQ(record["summary"].dump(),
              R"({"amount_mismatch":1,"exceptions":3,"left":{"count":3,"label":"doku","total":600.0},)"
              R"("matched":1,"missing_left":1,"missing_right":1,"right":{"count":3,"label":"netsuite","total":420.0},)"
              R"("tolerance":0.01})");
    EXPECT_EQ(record["exceptions"][0].dump(),
              R"({"difference":null,"key":"D","kind":"missing_left","left_amount":null,"right_amount":70.0})");
    EXPECT_EQ(record["exceptions_truncated"], false);
    // The comparison never sets an id, so the default 0 remains.
    EXPECT_EQ(record["report_id"], 0);
}

TEST(ReconcileReportTest, CleanReportEndsAfterMatchedLine) {
    // B is unknown on the left and 5 micro-units on the right, which matches even at tolerance 0.
    // The totals still differ: 1 against 1 + 5 = 6 micro-units.
    const auto r = run({row("A", 1), row("B", {})}, {row("A", 1), row("B", 5)}, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(reconcile_headline(r), "Reconciliation doku-vs-netsuite 2026-10-30: OK, 2 matched");
    // With no exceptions the blank line that would introduce them is left out too.
    EXPECT_EQ(reconcile_report_text(r),
              "Reconciliation doku-vs-netsuite 2026-10-30: OK, 2 matched\n\n"
              "doku: 2 keys, total 0.000001\nnetsuite: 2 keys, total 0.000006\nmatched: 2\n");
    // The header is written even when no row follows.
    EXPECT_EQ(reconcile_report_csv(r), "kind,key,doku_amount,netsuite_amount,difference\r\n");
    EXPECT_EQ(exceptions_json(r.exceptions), "[]");
}

TEST(ReconcileReportTest, ToleranceEdge) {
    struct Case {
        std::int64_t right_c;
        bool mismatch;
    };
    // Left is fixed at 300'000'000, so the cases differ from it by 5'000, 10'000, 10'001 and
    // -10'001; the last shows that the sign does not matter.
    const Case cases[] = {
        {300'005'000, false},  // 5000 within 10000
        {300'010'000, false},  // exactly the tolerance
        {300'010'001, true},   // one micro-unit beyond
        {299'989'999, true},
    };
    for (const auto& c : cases) {
        const auto r = run({row("C", 300 * kUnit)}, {row("C", c.right_c)}, 10'000);
        EXPECT_EQ(r.amount_mismatch, c.mismatch ? 1u : 0u) << c.right_c;
        EXPECT_EQ(r.matched, c.mismatch ? 0u : 1u) << c.right_c;
    }
    // The smallest mismatch must survive the trip through double: 10'001 micro-units print as
    // 0.010001, not rounded to the tolerance.
    const auto r = run({row("C", 300 * kUnit)}, {row("C", 300'010'001)}, 10'000);
    EXPECT_EQ(reconcile_report_csv(r),
              "kind,key,doku_amount,netsuite_amount,difference\r\namount_mismatch,C,300,300.010001,0.010001\r\n");
}

TEST(ReconcileReportTest, UnknownAmountMatches) {
    // Covers both directions, the amount missing once on the left and once on the right.
    const auto r = run({row("A", {}), row("B", 5 * kUnit)}, {row("A", 9 * kUnit), row("B", {})}, 0);
    EXPECT_EQ(r.matched, 2u);
    EXPECT_TRUE(r.ok);
}

TEST(ReconcileReportTest, CutAtMaxExceptionsKeepsCounts) {
    // Three exceptions against a limit of 2: D takes the first place as missing_left, B1 the
    // second, and B2 is cut but still counted.
    const auto r = run({row("B1", 1), row("B2", 2)}, {row("D", 3)}, 0, 2);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.missing_left, 1u);
    EXPECT_EQ(r.missing_right, 2u);
    EXPECT_EQ(r.amount_mismatch, 0u);
    ASSERT_EQ(r.exceptions.size(), 2u);
    EXPECT_EQ(r.exceptions[0].key, "D");
    EXPECT_EQ(r.exceptions[1].key, "B1");
    const std::string text = reconcile_report_text(r);
    // Only two lines are listed, far below the text's own limit, so the note here comes from the
    // truncated flag alone.
    EXPECT_TRUE(text.ends_with("missing_right B1: amount 0.000001\n\u2026 the full list is in the CSV export\n"))
        << text;
    EXPECT_EQ(report_record(r)["exceptions_truncated"], true);
}

TEST(ReconcileReportTest, TextListsFiftyCsvAll) {
    std::vector<SideRow> left;
    for (int i = 0; i < 60; ++i) left.push_back(row(fmt_key(i), {}));
    // 60 exceptions stay under the default limit of 1000, so the report is not truncated and the
    // note comes from the 50-line cap.
    const auto r = run(left, {}, 0);
    const std::string text = reconcile_report_text(r);
    std::size_t lines = 0;
    // The trailing space restricts the search to exception lines.
    for (std::size_t p = text.find("missing_right "); p != std::string::npos; p = text.find("missing_right ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 50u);
    // Keys run from K00, so the fiftieth line is K49; its unknown amount shows as "-".
    EXPECT_TRUE(text.ends_with("missing_right K49: amount -\n\u2026 the full list is in the CSV export\n"));
    const std::string csv = reconcile_report_csv(r);
    // One header line and 60 rows.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 61);
    EXPECT_NE(csv.find("missing_right,K59,,,\r\n"), std::string::npos);
}

TEST(ReconcileReportTest, CsvKeysAndStems) {
    // Rows come out in byte order: '-' before '=' before 'a', and "-1" before "-x". A key that
    // reads as a number stays bare, other keys starting with '-' or '=' get a leading apostrophe,
    // and a comma forces quotes.
    const auto l = index_side_rows({row("=SUM(A1)", {}), row("-12.5", {}), row("a,b", {}), row("-x", {})}, false);
    const SideIndex empty;
    auto r = compare_sides({"Left Side", &l}, {"right-2", &empty}, 0, 10);
    EXPECT_EQ(reconcile_report_csv(r),
              "kind,key,left_side_amount,right_2_amount,difference\r\n"
              "missing_right,-12.5,,,\r\n"
              "missing_right,'-x,,,\r\n"
              "missing_right,'=SUM(A1),,,\r\n"
              "missing_right,\"a,b\",,,\r\n");
    // The literal is split because 'b' and 'e' are hex digits and would otherwise be read as part
    // of the \x9C escape.
    r.left.label =
        "\xC3\x9C"
        "ber";  // a non-ASCII first letter is one '_'
    r.right.label = "";
    EXPECT_TRUE(reconcile_report_csv(r).starts_with("kind,key,_ber_amount,side_amount,difference\r\n"));
}

TEST(ReconcileReportTest, AmountText) {
    EXPECT_EQ(amount_text(0.3), "0.3");
    EXPECT_EQ(amount_text(-0.000001), "-0.000001");
    EXPECT_EQ(amount_text(150.5), "150.5");
    // 12'345'678.9 micro-units round up to the next whole one.
    EXPECT_EQ(units_to_micro(12.3456789), 12345679);
    // The half case on the negative side: -12'345'678.5 goes away from zero to -12'345'679, where
    // rounding half up would give -12'345'678.
    EXPECT_EQ(units_to_micro(-12.3456785), -12345679);
    EXPECT_EQ(units_to_micro(std::nan("")), 0);
    // Values far outside the 64-bit range must be clamped before the cast, which would be
    // undefined for them.
    EXPECT_EQ(units_to_micro(1e300), kMax);
    EXPECT_EQ(units_to_micro(-1e300), kMin);
}

TEST(ReconcileReportTest, IndexTrimsFoldsAndSums) {
    // Without folding the spellings stay three keys, and only the blanks around " INV-1 " are
    // removed.
    const auto plain = index_side_rows({row("inv-1", 1), row(" INV-1 ", 2), row("Inv-1", {})}, false);
    ASSERT_EQ(plain.size(), 3u);
    // Upper-case letters sort before lower-case ones in byte order, and 'N' before 'n' puts
    // "INV-1" ahead of "Inv-1".
    EXPECT_EQ(plain.begin()->first, "INV-1");
    const auto folded = index_side_rows({row("inv-1", 1), row(" INV-1 ", 2), row("Inv-1", {})}, true);
    ASSERT_EQ(folded.size(), 1u);
    // The amounts add up to 1 + 2, the row without one adds nothing, and the text is that of the
    // first row.
    EXPECT_EQ(folded.at("inv-1"), (SideKey{"inv-1", 3}));
    // Beyond the basic Latin, Greek and Cyrillic letters: Latin Extended-B
    // and a final sigma.
    const auto wide = index_side_rows({row("\xC8\x98" "A-1", 1), row("\xC8\x99" "a-1", 2),
                                       row("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", 3), row("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 4)},
                                      true);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide.at("\xC8\x99" "a-1").amount, 3);
    // The capital sigma ends its word, so it has to lower to the final form for the two spellings
    // to meet and sum to 3 + 4.
    EXPECT_EQ(wide.at("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82").amount, 7);
    const auto split = index_side_rows({row("A", 100 * kUnit), row("A", 50 * kUnit), row("B", {})}, false);
    EXPECT_EQ(split.at("A").amount, 150 * kUnit);
    // A key whose rows have no amount is still indexed, with the amount absent rather than 0.
    EXPECT_EQ(split.at("B").amount, std::nullopt);
}

// Sums, totals and differences near the 64-bit limits neither wrap nor
// overflow: sums stay at the limit, the difference of opposite extremes is
// exact in 128 bits.
TEST(ReconcileReportTest, ExtremeAmountsDoNotOverflow) {
    // X on the left is clamped while its rows are summed, and the left total is clamped again when
    // Y is added, so both saturating steps are covered.
    const auto r = run({row("X", kMax), row("X", kMax), row("Y", kMax)}, {row("X", kMin), row("Y", kMin)}, 0);
    EXPECT_EQ(r.left.total, static_cast<double>(kMax) / 1e6);
    EXPECT_EQ(r.right.total, static_cast<double>(kMin) / 1e6);
    ASSERT_EQ(r.amount_mismatch, 2u);
    // kMin - kMax is -(2^64 - 1) micro-units; 64-bit subtraction would wrap this to 1.
    EXPECT_DOUBLE_EQ(*r.exceptions[0].difference, -18446744073709.551615);
    EXPECT_LT(*r.exceptions[0].difference, 0.0);
    // A difference whose magnitude is past 64 bits is still greater than any
    // tolerance.
    const auto wide = run({row("X", kMin)}, {row("X", kMax)}, kMax);
    EXPECT_EQ(wide.amount_mismatch, 1u);
}

}  // namespace
}  // namespace kelm::pipeline::reconcile
