/*
 * Checks the generated SQL as plain text together with its bound values; no database is opened.
 * One table covers how filters, search and sort combine and how their placeholders are numbered.
 * The other tests cover refused names, the search length limit and the range of the page size.
 * Because whole strings are compared, a change in spacing or wording of the SQL must be repeated
 * here.
 */
#include "apps/records/record_query.hpp"

#include <gtest/gtest.h>

namespace kelm::apps::records {
namespace {

using nlohmann::json;

// Leaves the limit at 0, which the builder raises to a page size of 1.
RecordQuery base() {
    RecordQuery q;
    q.app = "a";
    q.coll = "c";
    return q;
}

// Rows are filled by position, so a new member has to be added to each row at the same place.
// `name` is printed with a failure through SCOPED_TRACE.
struct QueryCase {
    const char* name;
    std::vector<std::pair<std::string, json>> filters;
    std::optional<std::string> search;
    std::optional<std::string> sort;
    bool desc;
    std::string condition;
    std::string order;
    // Variants are equal only if they hold the same alternative, so integer 1 and double 1.0
    // differ here. That is why the rows spell out std::int64_t.
    std::vector<SqlParam> params;
    std::size_t condition_params;
};

TEST(RecordQuery, FiltersSearchAndSortBecomeNumberedParameters) {
    const std::string kBase = "app = ?1 AND coll = ?2";
    const std::string kDefaultOrder = "updated_ms DESC, id";
    // Ends at the question mark so that each row can append its own number, as in `3) = ?4`.
    const std::string kJe = " AND json_extract(data, ?";
    // A system filter uses one parameter and a data filter two, its path and its value. The six
    // data filters of "data value kinds" therefore run from ?3 to ?14. In the "search" row the
    // pattern follows the filter as ?5. In "data sort after the search" the sort path is ?4 while
    // condition_params stays 3, which shows that the path is not counted with the condition.
    const QueryCase cases[] = {
        {"nothing", {}, std::nullopt, std::nullopt, false, kBase, kDefaultOrder, {"a", "c"}, 2},
        // Filters a column cannot take are left out as if absent.
        {"ignored values",
         {{"x", json(nullptr)},
          {"y", json::array({1})},
          {"z", json::object()},
          {"_rev", "3"},
          {"_id", 7},
          {"_created_at", "2026-01-01"},
          {"_updated_at", 5}},
         std::nullopt,
         std::nullopt,
         false,
         kBase,
         kDefaultOrder,
         {"a", "c"},
         2},
        {"system fields",
         {{"_id", "r1"}, {"_rev", 4}, {"_created_by", "ann"}},
         std::nullopt,
         std::nullopt,
         false,
         kBase + " AND id = ?3 AND rev = ?4 AND created_by = ?5",
         kDefaultOrder,
         {"a", "c", "r1", std::int64_t{4}, "ann"},
         5},
        // A fraction or an out-of-range integer on `_rev` compares with 0.
        {"rev kinds",
         {{"_rev", 3.0}, {"_rev", json(18446744073709551615ULL)}},
         std::nullopt,
         std::nullopt,
         false,
         kBase + " AND rev = ?3 AND rev = ?4",
         kDefaultOrder,
         {"a", "c", std::int64_t{0}, std::int64_t{0}},
         4},
        {"data value kinds",
         {{"b", true}, {"n", -5}, {"u", json(18446744073709551615ULL)}, {"f", 3.0}, {"s", "x"}, {"_x-y", false}},
         std::nullopt,
         std::nullopt,
         false,
         kBase + kJe + "3) = ?4" + kJe + "5) = ?6" + kJe + "7) = ?8" + kJe + "9) = ?10" + kJe + "11) = ?12" + kJe +
             "13) = ?14",
         kDefaultOrder,
         {"a", "c", "$.b", std::int64_t{1}, "$.n", std::int64_t{-5}, "$.u", 18446744073709551615.0, "$.f", 3.0, "$.s",
          "x", "$._x-y", std::int64_t{0}},
         14},
        // A left-out data filter gives its path number back.
        {"numbering after a left-out data filter",
         {{"x", json(nullptr)}, {"y", 1}},
         std::nullopt,
         std::nullopt,
         false,
         kBase + kJe + "3) = ?4",
         kDefaultOrder,
         {"a", "c", "$.y", std::int64_t{1}},
         4},
        {"search",
         {{"s", "x"}},
         "50%_a\\b",
         std::nullopt,
         false,
         kBase + kJe +
             "3) = ?4 AND EXISTS (SELECT 1 FROM json_each(app_records.data) j WHERE j.type = 'text' AND j.value LIKE "
             "?5 ESCAPE '\\')",
         kDefaultOrder,
         {"a", "c", "$.s", "x", "%50\\%\\_a\\\\b%"},
         5},
        {"empty search", {}, "", std::nullopt, false, kBase, kDefaultOrder, {"a", "c"}, 2},
        {"system sort", {}, std::nullopt, "_created_at", false, kBase, "created_ms ASC", {"a", "c"}, 2},
        {"system sort descending", {}, std::nullopt, "_created_at", true, kBase, "created_ms DESC", {"a", "c"}, 2},
        {"data sort after the search",
         {},
         "q",
         "title",
         true,
         kBase + " AND EXISTS (SELECT 1 FROM json_each(app_records.data) j WHERE j.type = 'text' AND j.value LIKE ?3 "
                 "ESCAPE '\\')",
         "json_extract(data, ?4) DESC, id",
         {"a", "c", "%q%", "$.title"},
         3},
        // No sort: the default order, `desc` unused.
        {"desc without sort", {}, std::nullopt, std::nullopt, true, kBase, kDefaultOrder, {"a", "c"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = base();
        q.filters = c.filters;
        q.search = c.search;
        q.sort = c.sort;
        q.desc = c.desc;
        auto sql = build_record_query(q);
        // Stops this test at the first refused query, since the checks below dereference the
        // result.
        ASSERT_TRUE(sql) << sql.error().message();
        EXPECT_EQ(sql->condition, c.condition);
        EXPECT_EQ(sql->order, c.order);
        EXPECT_EQ(sql->params, c.params);
        EXPECT_EQ(sql->condition_params, c.condition_params);
    }
}

TEST(RecordQuery, BadFilterNamesAndSortsAreRefusedBeforeAnySql) {
    struct Case {
        std::optional<std::string> filter;
        std::optional<std::string> sort;
        std::string message;
    };
    // `_x-y` is refused as a sort although the table above accepts it as a filter name: sorting
    // wants a system field or a valid data field name, and a leading underscore alone is not
    // enough.
    const Case cases[] = {
        {"bad-name", std::nullopt, "'bad-name' is not a field name"},
        {"", std::nullopt, "'' is not a field name"},
        {"2nd", std::nullopt, "'2nd' is not a field name"},
        {std::nullopt, "due-date", "cannot sort by 'due-date'"},
        {std::nullopt, "_x-y", "cannot sort by '_x-y'"},
        {std::nullopt, "", "cannot sort by ''"},
    };
    for (const auto& c : cases) {
        auto q = base();
        // The value 1 is one that a data field can take, so the name is the only reason left for a
        // refusal.
        if (c.filter) q.filters = {{*c.filter, 1}};
        q.sort = c.sort;
        auto sql = build_record_query(q);
        ASSERT_FALSE(sql) << c.message;
        EXPECT_EQ(sql.error().kind, RecordStoreError::Kind::Invalid);
        EXPECT_EQ(sql.error().message(), c.message);
    }
}

// A search text's cost grows with its length times the stored text: it is
// held to 256 bytes.
TEST(RecordQuery, ASearchTextPastItsBoundIsRefusedBeforeAnySql) {
    // 256 bytes is the last length that passes and 257 the first that fails. The long text shows
    // that the answer stays the same far beyond the limit.
    for (const std::size_t bytes : {kMaxSearchBytes, kMaxSearchBytes + 1, std::size_t{60'000}}) {
        SCOPED_TRACE(bytes);
        auto q = base();
        q.search = std::string(bytes, 'a');
        auto sql = build_record_query(q);
        if (bytes <= kMaxSearchBytes) {
            EXPECT_TRUE(sql);
            continue;
        }
        ASSERT_FALSE(sql);
        EXPECT_EQ(sql.error().kind, RecordStoreError::Kind::Invalid);
        // Spelled with the literal number, so changing the constant makes this line fail and calls
        // for a deliberate decision.
        EXPECT_EQ(sql.error().message(), "the search text is longer than 256 bytes");
    }
}

TEST(RecordQuery, ThePageSizeIsHeldToOneToTwentyThousand) {
    // Each pair is the limit asked for and the page size wanted. Both ends are given with their
    // outer neighbour: 0 is raised to 1, and 20001 is lowered to 20000.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {20000, 20000}, {20001, 20000}};
    for (const auto& [limit, size] : cases) {
        auto q = base();
        q.limit = limit;
        q.offset = 40;
        auto sql = build_record_query(q).value();
        EXPECT_EQ(sql.page_size, size);
        // Also fixes the column list and its order, and shows that the size and the offset are
        // written into the text, not bound.
        EXPECT_EQ(sql.page_sql(),
                  "SELECT id, data, rev, created_ms, updated_ms, created_by, updated_by FROM app_records WHERE app = "
                  "?1 AND coll = ?2 ORDER BY updated_ms DESC, id LIMIT " +
                      std::to_string(size) + " OFFSET 40");
    }
    // The count carries neither order nor page, so its total does not depend on the page asked
    // for.
    EXPECT_EQ(build_record_query(base()).value().count_sql(),
              "SELECT COUNT(*) FROM app_records WHERE app = ?1 AND coll = ?2");
}

}  // namespace
}  // namespace kelm::apps::records
