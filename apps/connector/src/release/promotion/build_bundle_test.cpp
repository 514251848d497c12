#include "release/promotion/build_bundle.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/promotion/promotion_test_support.hpp"

namespace kelm::release::promotion {
namespace {

using testing::sample_version;

// The arguments of one page read; the defaulted comparison lets a whole call sequence be matched
// in one check.
struct Call {
    std::string table;
    std::uint64_t limit;
    std::optional<std::string> after;
    bool operator==(const Call&) const = default;
};

// A table of `rows` rows per name, served in pages; every call is kept.
struct FakeRows {
    std::map<std::string, std::size_t> rows;
    std::vector<Call> calls;
    // The table whose reads fail. When none, it equals no table name and every read succeeds.
    std::optional<std::string> fail_on;

    // The returned function holds a pointer to this object, so the FakeRows must outlive it and
    // stay in place.
    LookupPageReader reader() {
        return [this](std::string_view table, std::uint64_t limit,
                      const std::optional<std::string>& after) -> Result<std::vector<LookupRow>> {
            calls.push_back({std::string(table), limit, after});
            if (fail_on == table) return fail("lookup table 'plants' is locked");
            std::vector<LookupRow> page;
            // Keys "k00000" and up, in key order.
            const std::size_t from = after ? std::stoul(after->substr(1)) + 1 : 0;
            // Indexing a name that is not in the map adds it with a count of 0, so a table such as
            // "empty" gives an empty first page.
            for (std::size_t i = from; i < rows[std::string(table)] && page.size() < limit; ++i)
                page.push_back({.key = fmt::format("k{:05}", i), .values = {{"site", nlohmann::json(i)}}});
            return page;
        };
    }
};

// A name is judged blank after trimming but sent untrimmed, so "  plant-a " keeps its spaces.
TEST(BuildPromotionBundle, NameAndSource) {
    struct Case {
        std::optional<std::string> name;
        const char* sent;  // null: refused
    };
    const Case cases[] = {
        {"plant-a", "plant-a"}, {"  plant-a ", "  plant-a "}, {"", nullptr}, {" \t", nullptr}, {std::nullopt, nullptr}};
    for (const auto& c : cases) {
        // An empty reader is fine here, because it is not called when lookup data is not asked
        // for.
        auto bundle = build_promotion_bundle({.name = c.name}, sample_version(), false, {});
        if (!c.sent) {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message, "this instance has no name: set promotion.name (or connector.name)");
            continue;
        }
        ASSERT_TRUE(bundle) << bundle.error().message;
        EXPECT_EQ(bundle->source.name, c.sent);
    }

    const auto version = sample_version();
    // 2026-10-30T10:00:00.987Z: cut to whole seconds.
    const core::Instant at{.seconds = 1'793'354'400, .nanos = 987'000'000};
    auto bundle = build_promotion_bundle({.name = "plant-a"}, version, false, {}, at).value();
    EXPECT_EQ(bundle.source.created_at, "2026-10-30T10:00:00Z");
    EXPECT_EQ(bundle.source.environment, "");
    EXPECT_EQ(bundle.source.version, 7u);
    EXPECT_EQ(bundle.source.hash, version.meta.hash);
    EXPECT_EQ(bundle.source.actor, "ann");
    EXPECT_EQ(bundle.source.message, "ship it");
    EXPECT_EQ(bundle.defs(), version.defs);
    EXPECT_FALSE(bundle.lookup_data);
    // The payload has no `lookup_data` member at all in this case, not a null one.
    EXPECT_FALSE(bundle_payload(bundle).value().contains("lookup_data"));
    EXPECT_EQ(build_promotion_bundle({.name = "a", .environment = "dev"}, version, false, {})->source.environment,
              "dev");
}

TEST(BuildPromotionBundle, ReadsLookupRowsInPagesByKey) {
    auto version = sample_version();
    version.defs.lookups.push_back(LookupSchema{.name = "empty"});
    // 2001 rows make two full pages and one row more, which exercises a full page, a short page
    // and the final empty one.
    FakeRows store{.rows = {{"plants", 2001}}};
    auto bundle = build_promotion_bundle({.name = "a"}, version, true, store.reader()).value();
    // Each cursor is the last key of the page before it. The read after "k02000" returns nothing
    // and ends "plants"; "empty" ends on its first read, with no cursor carried over from the
    // table before.
    const std::vector<Call> expected = {{"plants", 1000, std::nullopt},
                                        {"plants", 1000, "k00999"},
                                        {"plants", 1000, "k01999"},
                                        {"plants", 1000, "k02000"},
                                        {"empty", 1000, std::nullopt}};
    EXPECT_EQ(store.calls, expected);
    ASSERT_TRUE(bundle.lookup_data);
    ASSERT_EQ(bundle.lookup_data->size(), 2u);
    EXPECT_EQ((*bundle.lookup_data)[0].table, "plants");
    EXPECT_EQ((*bundle.lookup_data)[0].rows.size(), 2001u);
    EXPECT_EQ((*bundle.lookup_data)[0].rows[2000].key, "k02000");
    EXPECT_EQ((*bundle.lookup_data)[1].table, "empty");
    EXPECT_TRUE((*bundle.lookup_data)[1].rows.empty());
}

// With no schemas the reader is never called, yet the payload still shows `[]` because lookup data
// was asked for. In the second half the store's own message comes through unchanged.
TEST(BuildPromotionBundle, LookupDataWithoutSchemasIsAnEmptyListAndStoreErrorsEndTheBuild) {
    auto version = sample_version();
    version.defs.lookups.clear();
    FakeRows store;
    auto bundle = build_promotion_bundle({.name = "a"}, version, true, store.reader()).value();
    EXPECT_EQ(bundle_payload(bundle).value()["lookup_data"], nlohmann::json::array());

    FakeRows broken{.fail_on = "plants"};
    auto failed = build_promotion_bundle({.name = "a"}, sample_version(), true, broken.reader());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "lookup table 'plants' is locked");
}

}  // namespace
}  // namespace kelm::release::promotion
