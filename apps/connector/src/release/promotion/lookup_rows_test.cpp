/*
 * Runs apply_lookup_rows with writers that record each call, to check the slice bounds, the order
 * of tables and the stop at the first error.
 */
#include "release/promotion/lookup_rows.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kelm::release::promotion {
namespace {

// The key of a row is its index as text, so the first key of a slice tells where the slice began.
LookupTableData table_of(std::string name, std::size_t rows) {
    LookupTableData data{.table = std::move(name), .rows = {}};
    for (std::size_t i = 0; i < rows; ++i) data.rows.push_back(LookupRow{.key = std::to_string(i), .values = {}});
    return data;
}

struct Slice {
    std::string table;
    std::size_t rows;
    std::string first_key;
    bool operator==(const Slice&) const = default;
};

TEST(ApplyLookupRows, WritesEachTableInOrderedSlices) {
    std::vector<Slice> written;
    const auto writer = [&](std::string_view table, const std::vector<LookupRow>& rows) -> Result<void> {
        // front() needs a row; this holds because no slice is ever empty.
        written.push_back(Slice{std::string(table), rows.size(), rows.front().key});
        return {};
    };
    ASSERT_TRUE(apply_lookup_rows(std::vector{table_of("big", 250'000), table_of("small", 2)}, writer));
    EXPECT_EQ(written, (std::vector<Slice>{{"big", 100'000, "0"},
                                           {"big", 100'000, "100000"},
                                           {"big", 50'000, "200000"},
                                           {"small", 2, "0"}}));

    written.clear();
    // A bundle without lookup data succeeds without a call to the writer.
    ASSERT_TRUE(apply_lookup_rows(std::nullopt, writer));
    EXPECT_TRUE(written.empty());
}

TEST(ApplyLookupRows, FirstFailingSliceStopsTheRest) {
    std::vector<Slice> written;
    const auto writer = [&](std::string_view table, const std::vector<LookupRow>& rows) -> Result<void> {
        // Fails on the second slice of `big`, the one that starts at row 100,000.
        if (rows.front().key == "100000") return fail("database is locked");
        written.push_back(Slice{std::string(table), rows.size(), rows.front().key});
        return {};
    };
    auto applied = apply_lookup_rows(std::vector{table_of("big", 250'000), table_of("small", 2)}, writer);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().chain(), "lookup table 'big': database is locked");
    // The first slice stays written, and neither the third slice nor `small` is tried.
    EXPECT_EQ(written, (std::vector<Slice>{{"big", 100'000, "0"}}));
}

}  // namespace
}  // namespace kelm::release::promotion
