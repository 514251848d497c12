/*
 * Runs scans through the API against a test engine and checks the answers, the refusals and what
 * reaches the scan journal. Requests go in as coroutines run to completion on a test loop, while
 * the journal is read straight from the bench. Where a limit is tested, the same scan is also
 * given to the engine directly, because scans can reach it without passing through the API.
 */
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
    // The API finds its engine through this process-wide slot, not through an argument. The
    // destructor empties the slot before the bench is destroyed, so the next test does not inherit
    // this engine.
    ScanApiTest() { set_assurance_engine(bench.engine); }
    ~ScanApiTest() override { set_assurance_engine(nullptr); }

    EngineBench bench;
    testing::TaskRuntime rt;
    AssuranceApi api{rt.runtime().blocking};
};

TEST_F(ScanApiTest, TheEngineCheckComesBeforeTheBlankCode) {
    set_assurance_engine(nullptr);
    // The code is blank as well, so getting NotRunning rather than BadRequest proves which check
    // comes first.
    EXPECT_EQ(rt.run(api.report_scan({.code = " "})).error().kind, AssuranceErrorKind::NotRunning);
    EXPECT_EQ(rt.run(api.list_scans({}, {})).error().kind, AssuranceErrorKind::NotRunning);
    set_assurance_engine(bench.engine);
    EXPECT_EQ(rt.run(api.report_scan({.code = " \t"})).error(),
              (AssuranceError{AssuranceErrorKind::BadRequest, "`code` is required"}));
    // Nothing was recorded.
    EXPECT_TRUE(bench.scans().empty());
}

// A printer or line longer than any printer's may be, or a scanner name
// longer than a code, is refused and through the engine not journaled.
TEST_F(ScanApiTest, NamesLongerThanSettingsAllowAreNotJournaled) {
    // The limit on printer and line counts characters, not bytes: 63 letters plus one two-byte
    // letter make 64 characters in 65 bytes and pass. The scanner name is measured in bytes, like
    // a code.
    const struct {
        const char* what;
        ScanBody scan;
        std::optional<std::string> refused;
    } cases[] = {
        {"a printer of 64", {.code = "X", .printer_id = std::string(64, 'p')}, std::nullopt},
        {"a line of 64 characters, 65 bytes", {.code = "X", .line = std::string(63, 'l') + "\u00e9"}, std::nullopt},
        {"a printer of 65",
         {.code = "X", .printer_id = std::string(65, 'p')},
         "`printer` is longer than 64 characters"},
        {"a line of 65", {.code = "X", .line = std::string(65, 'l')}, "`line` is longer than 64 characters"},
        {"a scanner past a code",
         {.code = "X", .scanner = std::string(kMaxScanCodeBytes + 1, 's')},
         "`scanner` is longer than 8192 bytes"},
    };
    // Counts the accepted cases so far. The journal must grow by exactly one for each of them and
    // stay at this number after a refused one.
    std::size_t journaled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answered = rt.run(api.report_scan(c.scan));
        if (!c.refused) {
            EXPECT_TRUE(answered);
            EXPECT_EQ(bench.scans().size(), ++journaled);
            continue;
        }
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), (AssuranceError{AssuranceErrorKind::BadRequest, *c.refused}));
        // Skips the API's own check: the engine has to turn the same scan away by itself,
        // answering as if nothing had matched.
        EXPECT_TRUE(std::holds_alternative<ScanUnexpected>(bench.engine->on_scan(c.scan, Clock::now())));
        EXPECT_EQ(bench.scans().size(), journaled);
    }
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
    // A code of exactly the limit is still accepted and matched, so the bound is inclusive.
    const auto job = bench.expect({.printer = "P1", .code = longest}, Clock::now());
    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = longest})).value()),
              (nlohmann::json{{"result", "verified"}, {"job_id", job.job_id}, {"printer_id", "P1"}}));
    EXPECT_EQ(bench.scans().size(), 1u);
}

TEST_F(ScanApiTest, ScansAreMatchedJournaledAndAnsweredByVariant) {
    const auto now = Clock::now();
    auto a = bench.expect({.printer = "P1", .code = "A"}, now);
    bench.expect({.printer = "P2", .code = "B"}, now);

    // The spaces around the code do not stop it from matching the expected A.
    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = " A "})).value()),
              (nlohmann::json{{"result", "verified"}, {"job_id", a.job_id}, {"printer_id", "P1"}}));
    // Naming P2 is what makes this a mismatch: that printer expects B. The code Q below names no
    // printer and comes back as unexpected.
    auto mismatch = rt.run(api.report_scan({.code = "Z", .printer_id = "P2"})).value();
    const auto& m = std::get<ScanMismatch>(mismatch);
    EXPECT_EQ(scan_report_to_json(mismatch),
              (nlohmann::json{{"result", "mismatch"}, {"job_id", m.job_id}, {"printer_id", "P2"}, {"expected", "B"}}));
    EXPECT_EQ(scan_report_to_json(rt.run(api.report_scan({.code = "Q"})).value()),
              (nlohmann::json{{"result", "unexpected"}}));

    auto all = rt.run(api.list_scans({}, {})).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].code, "Q");  // newest first
    // A blank result filter counts as no filter, so all three scans are listed.
    EXPECT_EQ(rt.run(api.list_scans(std::string(" "), {}))->size(), 3u);
    EXPECT_EQ(rt.run(api.list_scans(std::string("verified"), {}))->size(), 1u);
    // A limit of 0 is raised to one row instead of giving an empty list.
    EXPECT_EQ(rt.run(api.list_scans({}, 0))->size(), 1u);
}

}  // namespace
}  // namespace kelm::assurance
