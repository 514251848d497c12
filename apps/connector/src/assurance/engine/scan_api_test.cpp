#include <gtest/gtest.h>

#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/scan_report.hpp"
#include "assurance/engine/service_test_support.hpp"

namespace kelm::assurance {
namespace {

using testing::EngineBench;

class ScanApiTest : public ::testing::Test {
protected:
    ScanApiTest() { set_assurance_engine(bench.engine); }
    ~ScanApiTest() override { set_assurance_engine(nullptr); }

    EngineBench bench;
    testing::TaskRuntime rt;
    AssuranceApi api{rt.runtime().blocking};
};

TEST_F(ScanApiTest, TheEngineCheckComesBeforeTheBlankCode) {
    set_assurance_engine(nullptr);
    EXPECT_EQ(rt.run(api.report_scan({.code = " "})).error().kind, AssuranceErrorKind::NotRunning);
    EXPECT_EQ(rt.run(api.list_scans({}, {})).error().kind, AssuranceErrorKind::NotRunning);
    set_assurance_engine(bench.engine);
    EXPECT_EQ(rt.run(api.report_scan({.code = " \t"})).error(),
              (AssuranceError{AssuranceErrorKind::BadRequest, "`code` is required"}));
    // Nothing was recorded.
    EXPECT_TRUE(bench.scans().empty());
}

// A code past the longest a label carries is refused, and through the
// engine (a verify node's code comes from record data) it is neither
// journaled nor matched: every scan is kept and listed whole.
TEST_F(ScanApiTest, ACodeLongerThanALabelCarriesIsNotJournaled) {
    const std::string longest(kMaxScanCodeBytes, 'A');
    const std::string longer(kMaxScanCodeBytes + 1, 'A');
    EXPECT_EQ(rt.run(api.report_scan({.code = longer})).error(),
              (AssuranceError{AssuranceErrorKind::BadRequest, "`code` is longer than 8192 bytes"}));
    EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan({.code = longer}, Clock::now())));
    EXPECT_TRUE(bench.scans().empty());
    const auto job = bench.expect({.printer = "P1", .code = longest}, Clock::now());
    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = longest})).value()),
              (nlohmann::json{{"result", "verified"}, {"job_id", job.job_id}, {"printer_id", "P1"}}));
    EXPECT_EQ(bench.scans().size(), 1u);
}

TEST_F(ScanApiTest, ScansAreMatchedJournaledAndAnsweredByVariant) {
    const auto now = Clock::now();
    auto a = bench.expect({.printer = "P1", .code = "A"}, now);
    bench.expect({.printer = "P2", .code = "B"}, now);

    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = " A "})).value()),
              (nlohmann::json{{"result", "verified"}, {"job_id", a.job_id}, {"printer_id", "P1"}}));
    auto mismatch = rt.run(api.report_scan({.code = "Z", .printer_id = "P2"})).value();
    const auto& m = std::get<ScanMismatch>(mismatch);
    EXPECT_EQ(scan_report_to_json(mismatch),
              (nlohmann::json{{"result", "mismatch"}, {"job_id", m.job_id}, {"printer_id", "P2"}, {"expected", "B"}}));
    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = "Q"})).value()),
              (nlohmann::json{{"result", "unexpected"}}));

    auto all = rt.run(api.list_scans({}, {})).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].code, "Q");  // newest first
    EXPECT_EQ(rt.run(api.list_scans(std::string(" "), {}))->size(), 3u);
    EXPECT_EQ(rt.run(api.list_scans(std::string("verified"), {}))->size(), 1u);
    EXPECT_EQ(rt.run(api.list_scans({}, 0))->size(), 1u);
}

}  // namespace
}  // namespace kelm::assurance
