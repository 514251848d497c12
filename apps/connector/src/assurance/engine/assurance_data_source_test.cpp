/*
 * Runs the data source's views against a real engine and a job log filled with 120 jobs. The
 * fixture publishes its engine in the slot the views read from, and each test asks for a view by
 * name with JSON arguments and checks the rows and the record. The row counts follow from how the
 * fixture spreads lines, batches and lots, so a change there changes the expected numbers in
 * several tests. The slot is shared state: the fixture fills it before each test and empties it
 * afterwards.
 */
#include "assurance/engine/assurance_data_source.hpp"

#include <gtest/gtest.h>

#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/joblog_rows_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"

namespace kelm::assurance {
namespace {

using nlohmann::json;
using testing::add_job;
using testing::EngineBench;

// A single shift keeps the report at two windows, the day and "early".
AssuranceConfig shifts() {
    AssuranceConfig settings;
    settings.shifts = {{"early", "06:00", "14:00"}};
    return settings;
}

class DataSourceTest : public ::testing::Test {
protected:
    // Jobs 1 to 3 are on line "7" and the other 117 on "L1"; jobs 1 and 2 carry batch B7, and job
    // 1 alone has a lot. All share one timestamp, so only the order of insertion makes C120 the
    // newest and C1 the oldest.
    DataSourceTest() {
        set_assurance_engine(bench.engine);
        for (int i = 1; i <= 120; ++i)
            add_job(*bench.job_log, {.ts = "2026-10-30T08:00:00.000Z",
                                     .printer = "p1",
                                     .line = i <= 3 ? "7" : "L1",
                                     .code = "C" + std::to_string(i),
                                     .batch = i <= 2 ? std::optional<std::string>("B7") : std::nullopt,
                                     .lot = i == 1 ? std::optional<std::string>("LOT") : std::nullopt});
    }
    // The destructor body runs before the members are destroyed, so the slot is emptied while the
    // bench still exists.
    ~DataSourceTest() override { set_assurance_engine(nullptr); }

    AssuranceResult<DataSourceAnswer> view(std::string name, json args) {
        return rt.run(assurance_data_source(api, std::move(name), std::move(args)));
    }

    EngineBench bench{shifts()};
    testing::TaskRuntime rt;
    // Built from rt's blocking executor, so rt has to be declared above it.
    AssuranceApi api{rt.runtime().blocking};
};

TEST_F(DataSourceTest, ArgumentTextsFollowTheirJsonType) {
    const json args{{"s", " x "}, {"n", 7}, {"f", 50.5}, {"t", true}, {"blank", "  "}, {"null", nullptr},
                    {"list", json::array()}};
    // Trimming only decides whether a text is blank; the text itself comes back with its spaces.
    EXPECT_EQ(app_arg_text(args, "s"), " x ");
    EXPECT_EQ(app_arg_text(args, "n"), "7");
    EXPECT_EQ(app_arg_text(args, "f"), "50.5");
    EXPECT_EQ(app_arg_text(args, "t"), "true");
    for (const char* none : {"blank", "null", "list", "missing"}) EXPECT_EQ(app_arg_text(args, none), std::nullopt);
    EXPECT_EQ(app_arg_text(json::array({1}), "s"), std::nullopt);
}

// With 120 jobs in the log, 100 rows show the default limit at work rather than the end of the
// data. A refused limit falls back to that default without an error: 50.5 and -1 are no whole
// digits, and the twenty nines exceed 64 bits.
TEST_F(DataSourceTest, TheJobLimitIsTakenOnlyAsWholeDigits) {
    struct Case {
        json args;
        std::size_t rows;
    } cases[] = {
        {json("not an object"), 100}, {{{"limit", "50"}}, 50},       {{{"limit", 50}}, 50},
        {{{"limit", "+50"}}, 50},     {{{"limit", 50.5}}, 100},      {{{"limit", -1}}, 100},
        {{{"limit", "50 rows"}}, 100}, {{{"limit", "99999999999999999999"}}, 100},
    };
    for (const auto& c : cases) {
        auto got = view("jobs", c.args);
        ASSERT_TRUE(got.has_value()) << c.args;
        EXPECT_EQ(got->rows.size(), c.rows) << c.args;
        EXPECT_FALSE(got->record.has_value());
    }
    auto newest = view("jobs", {{"limit", 1}});
    EXPECT_EQ(newest->rows[0]["code"], "C120");
}

TEST_F(DataSourceTest, ANumberLineFiltersOnItsText) {
    EXPECT_EQ(view("jobs", {{"line", 7}})->rows.size(), 3u);
    EXPECT_EQ(view("lots", {{"line", 7}})->rows.size(), 2u);
}

// An empty selection is an answer with a note in its record, not an error. With both keys given,
// one row proves that the lot decided, since batch B7 alone finds two.
TEST_F(DataSourceTest, RecallsNeedALotOrABatchAndTheLotWins) {
    auto none = view("recall", json::object());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->rows.empty());
    EXPECT_EQ(none->record, (json{{"empty", "no lot selected"}}));

    auto batch = view("recall", {{"batch", "B7"}});
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->rows.size(), 2u);
    EXPECT_EQ(batch->rows[0]["code"], "C1");  // oldest first
    EXPECT_EQ(batch->rows[0]["printed"], true);
    EXPECT_EQ(batch->record->at("key"), "B7");
    EXPECT_EQ(batch->record->at("summary").at("jobs"), 2);
    EXPECT_EQ(batch->record->at("printers").size(), 1u);
    EXPECT_FALSE(batch->record->contains("generated_at"));

    EXPECT_EQ(view("recall", {{"batch", "B7"}, {"lot", "LOT"}})->rows.size(), 1u);
}

// All jobs ran at 08:00, inside the 06:00 to 14:00 shift, so both windows hold all 120. Rows split
// them by line, 3 on "7" and 117 on "L1", while the record's totals cover the whole window.
TEST_F(DataSourceTest, TheReportGivesPrinterRowsPerWindowAndTheFirstWindowAsRecord) {
    auto got = view("report", {{"day", "2026-10-30"}});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The day and the early shift, each with p1 on line 7 and on L1.
    ASSERT_EQ(got->rows.size(), 4u);
    EXPECT_EQ(got->rows[0]["window"], "day");
    EXPECT_EQ(got->rows[0]["line"], "7");
    EXPECT_EQ(got->rows[0]["printer_id"], "p1");
    EXPECT_EQ(got->rows[0]["jobs"], 3);
    EXPECT_EQ(got->rows[3]["window"], "early");
    EXPECT_EQ(got->record, (json{{"window", "day"},
                                 {"from", "2026-10-30T00:00:00.000Z"},
                                 {"to", "2026-10-31T00:00:00.000Z"},
                                 {"totals",
                                  {{"jobs", 120}, {"ok", 120}, {"failed", 0}, {"verified", 0}, {"unverified", 0},
                                   {"pending", 0}}}}));
    auto early = view("report", {{"day", "2026-10-30"}, {"shift", "early"}});
    EXPECT_EQ(early->record->at("window"), "early");
}

// View names are case-sensitive, so "Jobs" is unknown. The bare braces make a null JSON value,
// which counts as no arguments.
TEST_F(DataSourceTest, ErrorsPassThroughAndUnknownViewsAreNamed) {
    EXPECT_EQ(view("Jobs", {}).error(),
              (AssuranceError{AssuranceErrorKind::BadRequest,
                              "unknown assurance view 'Jobs' (board, jobs, recall, lots, report)"}));
    EXPECT_EQ(view("jobs", {{"from", "soon"}}).error().kind, AssuranceErrorKind::BadRequest);
    // The board reads the printer registry, which this bench does not run.
    EXPECT_EQ(view("board", {}).error(),
              (AssuranceError{AssuranceErrorKind::NotRunning, "printer registry is not running"}));
    // Done last, because the checks above need a published engine.
    set_assurance_engine(nullptr);
    EXPECT_EQ(view("lots", {}).error().kind, AssuranceErrorKind::NotRunning);
}

}  // namespace
}  // namespace kelm::assurance
