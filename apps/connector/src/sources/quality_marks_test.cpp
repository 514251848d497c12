/*
 * Checks how marks from several readings turn into one overall quality and a map of deviating
 * paths. The tests build up marks, finish them and compare the result; the two helpers make
 * readings that set just one field.
 */
#include "sources/quality_marks.hpp"

#include <gtest/gtest.h>

namespace kelm::sources {
namespace {

using core::DataQuality;

core::MappedReading axis_reading(std::string name) {
    core::MappedReading r;
    r.axis = core::TelemetryAxesItem{std::move(name), 1.0, "mm"};
    return r;
}

core::MappedReading state_reading() {
    core::MappedReading r;
    r.state = core::RunState::running;
    return r;
}

TEST(QualityMarks, NoMarkGivesNoQuality) {
    const auto done = finish_quality(QualityMarks{});
    EXPECT_FALSE(done.quality.has_value());
    EXPECT_TRUE(done.value_quality.empty());
}

TEST(QualityMarks, OverallIsTheWorstAndPathsEqualToItAreDropped) {
    QualityMarks marks;
    mark_machine_fields(marks, axis_reading("X"), DataQuality::good);
    mark_machine_fields(marks, state_reading(), DataQuality::uncertain);
    const auto done = finish_quality(marks);
    // Good followed by uncertain gives uncertain. The state path equals that and is dropped, while
    // the axis path stays listed as good.
    EXPECT_EQ(done.quality, DataQuality::uncertain);
    EXPECT_EQ(done.value_quality, (core::ValueQualityMap{{"axis.X.position", DataQuality::good}}));
}

TEST(QualityMarks, LastMarkOfAPathWinsWhileOverallKeepsTheWorst) {
    QualityMarks marks;
    mark_machine_fields(marks, state_reading(), DataQuality::uncertain);
    mark_machine_fields(marks, state_reading(), DataQuality::good);
    const auto done = finish_quality(marks);
    // The second mark rewrites the path to good but overall does not recover, so the path now
    // differs and is reported.
    EXPECT_EQ(done.quality, DataQuality::uncertain);
    EXPECT_EQ(done.value_quality, (core::ValueQualityMap{{"status.state", DataQuality::good}}));
}

TEST(QualityMarks, MarkPathLeavesOverallAlone) {
    QualityMarks marks;
    marks.value_stored();
    mark_path(marks, "status.state", DataQuality::bad);
    const auto done = finish_quality(marks);
    EXPECT_EQ(done.quality, DataQuality::good);
    EXPECT_EQ(done.value_quality, (core::ValueQualityMap{{"status.state", DataQuality::bad}}));
}

TEST(QualityMarks, ReadingThatSetsNothingStillRaisesOverall) {
    QualityMarks marks;
    marks.value_stored();
    mark_machine_fields(marks, core::MappedReading{}, DataQuality::bad);
    EXPECT_EQ(finish_quality(marks).quality, DataQuality::bad);
}

TEST(QualityMarks, AxisNameUsedAsWritten) {
    QualityMarks marks;
    mark_machine_fields(marks, axis_reading("X1"), DataQuality::uncertain);
    mark_path(marks, "spindle.speed", DataQuality::bad);
    const auto done = finish_quality(marks);
    // The axis path is uncertain like overall and drops out; mark_path left overall alone, so the
    // bad spindle path remains.
    EXPECT_EQ(done.value_quality, (core::ValueQualityMap{{"spindle.speed", DataQuality::bad}}));
    QualityMarks unset;
    // With overall unset there is no level to compare with, so even a good path is kept.
    mark_path(unset, "axis.X1.position", DataQuality::good);
    EXPECT_EQ(finish_quality(unset).value_quality, (core::ValueQualityMap{{"axis.X1.position", DataQuality::good}}));
}

}  // namespace
}  // namespace kelm::sources
