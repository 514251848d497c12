/*
 * Drives the paging rules with plain lists of cursor texts, so no database is needed. The plan
 * tests treat plan_page as a function from position, cursors and page size to the rows delivered
 * and the next position. The progress tests chain read_position, plan_page and deliver as a walk
 * does, then settle the returned acknowledgements by hand in a chosen order. They watch two places
 * that move apart: the read position, which runs ahead of rows in flight, and the saved cursor,
 * which waits for rows to settle. Writes are collected in a vector, so a test sees when one
 * happened as well as its value.
 */
#include "sources/sql/cursor_paging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelm::sources::sql {
namespace {

using Cursors = std::vector<std::optional<std::string>>;

ReadPosition after(std::string v) {
    return {PageForm::after, std::move(v), 0};
}
// The offset counts the rows of v already delivered: within("7", 4) skips the first four rows of
// value 7.
ReadPosition within(std::string v, std::uint64_t offset) {
    return {PageForm::within, std::move(v), offset};
}

// A full page may have cut its last value short, so that value is held back: of 1, 2, 2, 2 only
// row 1 is delivered, and the next read after 1 fetches the 2s again. When the page is all 7s
// there is no earlier value to stop at, so nothing is delivered and the value is read from offset
// 0 in the within form, whose order is fixed.
TEST(PlanPage, TrailingValueAndSingleValueRules) {
    const auto none = std::optional<std::string>{};
    struct Case {
        const char* what;
        ReadPosition at;
        Cursors cursors;
        // Rows to deliver, where the next read starts, and whether this page has to be read again
        // within its one value.
        PagePlan plan;
    };
    // Pages of 4 rows.
    const std::vector<Case> cases = {
        {"empty page keeps the position", after("5"), {}, {0, after("5"), false}},
        {"empty first page stays at the start", {}, {}, {0, {}, false}},
        {"short page delivers all", after("1"), {"2", "3", "3"}, {3, after("3"), false}},
        {"short page of NULLs only keeps the start", {}, {none, none}, {2, {}, false}},
        {"short first page ending in NULLs", {}, {"1", "2", none}, {3, after("2"), false}},
        {"full page with distinct last value leaves that value",
         after("0"),
         {"1", "2", "3", "4"},
         {3, after("3"), false}},
        {"full page leaves its trailing value", after("0"), {"1", "2", "2", "2"}, {1, after("1"), false}},
        {"full first page ending in NULLs is complete", {}, {"1", "2", none, none}, {4, after("2"), false}},
        {"full page of one value is read within it", after("0"), {"7", "7", "7", "7"}, {0, within("7", 0), true}},
        {"full within page goes on within", within("7", 4), {"7", "7", "7", "7"}, {4, within("7", 8), false}},
        {"short within page goes on after the value", within("7", 8), {"7"}, {1, after("7"), false}},
        {"empty within page goes on after the value", within("7", 8), {}, {0, after("7"), false}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_page(c.at, c.cursors, 4), c.plan) << c.what;
}

TEST(PositionAfter, SavedCursorOrStart) {
    EXPECT_EQ(position_after(std::nullopt), ReadPosition{});
    EXPECT_EQ(position_after("9"), after("9"));
}

struct ProgressFixture : testing::Test {
    // Declared before progress, whose callback appends to it: members are destroyed in reverse
    // order, so a write made while progress ends still finds the vector.
    std::vector<std::string> saves;
    CursorProgress progress{std::nullopt, [this](const std::string& v) { saves.push_back(v); }};

    // One step of a walk. The position is taken before deliver, which moves it. Acknowledgements
    // come back only for the rows the plan delivers, so there can be fewer than cursors. With the
    // default of 4 rows, a list of up to three is a short page and is delivered whole.
    std::vector<core::Ack> page(const Cursors& cursors, std::size_t rows = 4) {
        const auto at = progress.read_position();
        const auto plan = plan_page(at, cursors, rows);
        return progress.deliver(at, plan, cursors);
    }
};

// A saved cursor of 2 means nothing up to 2 is read again, so it has to wait for both rows of
// value 1 even though row 2 settles first.
TEST_F(ProgressFixture, SavedCursorWaitsForEveryRowOfAValue) {
    auto acks = page({"1", "1", "2"});
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(progress.read_position(), after("2")) << "the next run skips rows in flight";
    acks[2].settle(core::AckOutcome::Done);
    EXPECT_TRUE(saves.empty()) << "value 1 has rows in flight";
    acks[0].settle(core::AckOutcome::Done);
    EXPECT_TRUE(saves.empty());
    acks[1].settle(core::AckOutcome::Failed);
    EXPECT_EQ(saves, (std::vector<std::string>{"2"})) << "failed rows count as settled; both values move at once";
    EXPECT_EQ(progress.saved(), "2");
}

TEST_F(ProgressFixture, RetryRewindsTheReadPositionToTheSavedCursor) {
    auto first = page({"1", "2"});
    // This moves the saved cursor in memory only; row 2 is still in flight, so the write is put
    // off.
    first[0].settle(core::AckOutcome::Done);
    EXPECT_EQ(progress.saved(), "1");
    EXPECT_TRUE(saves.empty()) << "written at the next read";
    auto second = page({"3", "4"});
    EXPECT_EQ(saves, (std::vector<std::string>{"1"}));
    EXPECT_EQ(progress.read_position(), after("4"));
    second[0].settle(core::AckOutcome::Retry);
    // An acknowledgement from the page before the retried one still counts, so the walk resumes
    // after 2 and not after 1.
    first[1].settle(core::AckOutcome::Done);
    EXPECT_EQ(progress.read_position(), after("2")) << "rows 3 and 4 are read again";
    EXPECT_EQ(saves, (std::vector<std::string>{"1", "2"}));
    // If this row counted, the cursor would pass 3, which was never settled as done.
    second[1].settle(core::AckOutcome::Done);
    EXPECT_EQ(progress.saved(), "2") << "a row of the abandoned page no longer moves the cursor";
}

TEST_F(ProgressFixture, DroppedAcknowledgementCountsAsRetry) {
    { auto acks = page({"1"}); }
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(progress.read_position(), ReadPosition{});
}

TEST_F(ProgressFixture, RewindOnStop) {
    auto acks = page({"1", "2"});
    progress.rewind();
    EXPECT_EQ(progress.read_position(), ReadPosition{});
    // These belong to the walk the rewind gave up. The next read starts from the beginning and
    // delivers both rows again, so settling them must not write a cursor.
    for (auto& a : acks) a.settle(core::AckOutcome::Done);
    EXPECT_TRUE(saves.empty());
}

// A value spread over several pages is saved only once its last page came
// back and every row of it settled: a restart in between reads it again.
TEST_F(ProgressFixture, SingleValuePagesSaveOnlyWhenTheValueEnds) {
    // Two rows against a limit of 4 are a short page, so value 2 is delivered at once; with a
    // limit of 2 it would be held back.
    auto head = page({"1", "2"}, 4);
    for (auto& a : head) a.settle(core::AckOutcome::Done);
    EXPECT_EQ(saves, (std::vector<std::string>{"2"}));
    // A full page all of value 5: nothing delivered, read within it.
    EXPECT_TRUE(page({"5", "5"}, 2).empty());
    EXPECT_EQ(progress.read_position(), within("5", 0));
    auto w1 = page({"5", "5"}, 2);
    EXPECT_EQ(progress.read_position(), within("5", 2));
    for (auto& a : w1) a.settle(core::AckOutcome::Done);
    EXPECT_EQ(progress.saved(), "2") << "value 5 may have more rows";
    // One row against a limit of 2 shows that value 5 has ended, so the read position leaves it
    // while its last row is still in flight.
    auto w2 = page({"5"}, 2);
    EXPECT_EQ(progress.read_position(), after("5"));
    w2[0].settle(core::AckOutcome::Done);
    EXPECT_EQ(saves, (std::vector<std::string>{"2", "5"}));
}

// Rows settle one at a time, and each write rewrites the whole document:
// a page of many values is written once, when its last row settled.
TEST_F(ProgressFixture, APageOfManyValuesIsWrittenOnce) {
    Cursors cursors;
    for (int i = 0; i < 1000; ++i) cursors.push_back(fmt::format("{:04}", i));
    // The limit of 2000 keeps this page short. With a limit of 1000 the page would be full and
    // 0999 held back, leaving 999 acknowledgements.
    auto acks = page(cursors, 2000);
    ASSERT_EQ(acks.size(), 1000u);
    for (auto& a : acks) a.settle(core::AckOutcome::Done);
    EXPECT_EQ(saves, (std::vector<std::string>{"0999"}));
}

// A query's state dropped with rows in flight, as at a restart, writes
// what settled before: only the rows in flight are read again.
TEST(CursorProgressEnd, WritesWhatSettledBeforeIt) {
    // Stands outside the block so that it outlives progress and can receive a write made as the
    // block ends.
    std::vector<std::string> saves;
    {
        CursorProgress progress{std::nullopt, [&](const std::string& v) { saves.push_back(v); }};
        const auto at = progress.read_position();
        const Cursors cursors{"1", "2", "3", "4"};
        auto acks = progress.deliver(at, plan_page(at, cursors, 10), cursors);
        acks[0].settle(core::AckOutcome::Done);
        acks[1].settle(core::AckOutcome::Done);
        // Row 4 is done, but the cursor cannot pass row 3, so it stays at 2 and both rows come
        // after it.
        acks[3].settle(core::AckOutcome::Done);
        EXPECT_TRUE(saves.empty());
    }
    EXPECT_EQ(saves, (std::vector<std::string>{"2"}));
}

// Settled rows before a stop keep their place: the rewind writes it.
TEST_F(ProgressFixture, ARewindWritesWhatSettledBeforeIt) {
    auto acks = page({"1", "2"});
    acks[0].settle(core::AckOutcome::Done);
    // The position goes back to the saved cursor, here 1, and not to the start of the query.
    progress.rewind();
    EXPECT_EQ(saves, (std::vector<std::string>{"1"}));
    EXPECT_EQ(progress.read_position(), after("1"));
}

TEST_F(ProgressFixture, NullRowsNeverMoveTheCursor) {
    const auto none = std::optional<std::string>{};
    auto acks = page({"1", none}, 4);
    // A NULL row has no cursor text to save, so settling it first neither writes anything nor
    // holds value 1 back.
    acks[1].settle(core::AckOutcome::Done);
    acks[0].settle(core::AckOutcome::Done);
    EXPECT_EQ(saves, (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace kelm::sources::sql
