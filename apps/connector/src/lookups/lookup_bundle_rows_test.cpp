/*
 * Builds a promotion bundle from an in-memory store through the reader, and checks that a table
 * too large for one store page arrives whole and in key order, while a table without entries still
 * arrives, with no rows.
 */
#include "lookups/lookup_bundle_rows.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "release/versions/version_store.hpp"

namespace kelm::lookups {
namespace {

// The store's real pages: every row once, in key order, across the page
// boundary, with only key and values kept.
TEST(BundleRowReader, CarriesEveryRowOfEachTableInKeyOrder) {
    auto store = LookupStore::open_memory();
    ASSERT_TRUE(store->upsert_table("plants", release::LookupKind::codelist, "", "", std::vector<std::string>{"site"}));
    ASSERT_TRUE(store->upsert_table("empty", release::LookupKind::codelist, "", "", std::vector<std::string>{"site"}));
    std::vector<release::LookupRow> rows;
    // The store returns at most 1000 entries per call, so 1500 rows need at least two. They go in
    // from k1499 down to k0000, so insertion order cannot pass for key order, and the four-digit
    // padding makes text order equal number order.
    for (int i = 1500; i-- > 0;)
        rows.push_back({.key = fmt::format("k{:04}", i), .values = {{"site", nlohmann::json(i)}}});
    ASSERT_TRUE(store->upsert_entries("plants", rows));

    release::versions::StoredVersion version;
    version.defs.lookups = {release::LookupSchema{.name = "plants"}, release::LookupSchema{.name = "empty"}};
    auto bundle = release::promotion::build_promotion_bundle({.name = "a"}, version, true, bundle_row_reader(store));
    ASSERT_TRUE(bundle) << bundle.error().message;
    ASSERT_EQ(bundle->lookup_data->size(), 2u);
    const auto& plants = (*bundle->lookup_data)[0].rows;
    ASSERT_EQ(plants.size(), 1500u);
    for (std::size_t i = 0; i < plants.size(); ++i) {
        ASSERT_EQ(plants[i].key, fmt::format("k{:04}", i));
        ASSERT_EQ(plants[i].values, (std::map<std::string, nlohmann::json>{{"site", nlohmann::json(i)}}));
    }
    EXPECT_TRUE((*bundle->lookup_data)[1].rows.empty());
}

}  // namespace
}  // namespace kelm::lookups
