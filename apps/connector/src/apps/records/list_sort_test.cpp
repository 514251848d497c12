/*
 * Runs app_list_sort over tables of cases and checks which rows come back, in what order and with
 * what total. Rows carry a number in "i", so an expected result is written as a list of those
 * numbers. Cases that share rows pass a fresh copy each time, because the function erases and
 * moves out of the vector it is given. The last test calls dotted_path_value directly.
 */
#include "apps/records/list_sort.hpp"

#include <gtest/gtest.h>

namespace kelm::apps::records {
namespace {

using nlohmann::json;

// Counts from 1, so the row at offset k holds k + 1: page 3 of size 10 starts at offset 20 and its
// first row is 21.
std::vector<json> numbered(int n) {
    std::vector<json> rows;
    for (int i = 1; i <= n; ++i) rows.push_back({{"i", i}});
    return rows;
}

// at() throws on a row without "i", so each row of a test that uses this must have one.
std::vector<int> is_of(const ListPage& page) {
    std::vector<int> out;
    for (const auto& r : page.rows) out.push_back(r.at("i").get<int>());
    return out;
}

// 25,000 rows are more than the export limit of 20,000, so the export case shows the cut while the
// total still counts every row.
TEST(AppListSort, Paging) {
    struct Case {
        std::optional<std::uint64_t> page;
        std::optional<std::uint64_t> size;
        bool export_rows;
        std::size_t count;
        // Not checked when count is 0.
        int first;
    };
    const Case cases[] = {
        {0, 0, false, 1, 1},     // page 0 and size 0: the first row only
        {3, 10, false, 10, 21},  // rows 21 to 30
        {std::nullopt, std::nullopt, false, 25, 1},
        {1, 5000, false, 1000, 1},
        {9, 5000, true, 20000, 1},  // export ignores page and size
        {100, 1000, false, 0, 0},   // past the end
        {UINT64_MAX, 1000, false, 0, 0},
    };
    for (const auto& c : cases) {
        AppListRequest q;
        q.page = c.page;
        q.page_size = c.size;
        q.export_rows = c.export_rows;
        auto page = app_list_sort(numbered(25'000), q);
        EXPECT_EQ(page.total, 25'000U);
        ASSERT_EQ(page.rows.size(), c.count);
        // front() on an empty vector is undefined, hence the guard for pages past the end.
        if (c.count > 0) EXPECT_EQ(page.rows.front().at("i"), c.first);
    }
}

// The needle is folded as well as the values, so "ÉCO" finds both "ÉCOLE" and the "École" inside
// an object in a list. "34.5" is found within the JSON text 1234.5, while "true" and "null" do not
// find row 4, which holds those values.
TEST(AppListSort, SearchGoesThroughNestedValuesInUnicodeLowerCase) {
    std::vector<json> rows = {
        {{"i", 1}, {"name", "ÉCOLE"}},
        {{"i", 2}, {"tags", json::array({"x", {{"deep", "Straße École"}}})}},
        {{"i", 3}, {"code", 1234.5}},
        {{"i", 4}, {"flag", true}, {"none", nullptr}},
        {{"i", 5}, {"école", "member names are not searched"}},
    };
    struct Case {
        std::string q;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"école", {1, 2}}, {"ÉCO", {1, 2}}, {"34.5", {3}}, {"true", {}}, {"null", {}}, {"", {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        AppListRequest q;
        q.q = c.q;
        auto page = app_list_sort(std::vector<json>(rows), q);
        EXPECT_EQ(is_of(page), c.want) << c.q;
        EXPECT_EQ(page.total, c.want.size()) << c.q;
    }
}

// Row 3 has a null status and row 4 has none; both reach the comparison as null, so they behave
// alike in the status cases.
TEST(AppListSort, Filters) {
    std::vector<json> rows = {
        {{"i", 1}, {"count", 3}, {"status", "open"}, {"meta", {{"ok", true}}}},
        {{"i", 2}, {"count", 3.0}, {"status", "Open"}, {"meta", {{"ok", false}}}},
        {{"i", 3}, {"count", "3"}, {"status", nullptr}, {"list", json::array({1, 2})}},
        {{"i", 4}, {"count", 5}},
    };
    struct Case {
        json filters;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{{"count", 3}}, {1, 2, 3}},  // 3 equals 3.0 and the text "3"
        {{{"count", "5"}}, {4}},
        {{{"status", "open"}}, {1}},       // texts case-sensitive
        {{{"status", ""}}, {1, 2, 3, 4}},  // empty and null filter nothing
        {{{"status", nullptr}}, {1, 2, 3, 4}},
        {{{"status", "null"}}, {3, 4}},  // null and missing match "null"
        {{{"meta.ok", true}}, {1}},
        {{{"meta.ok", "false"}}, {2}},
        {{{"list", json::array({1, 2})}}, {3}},
        {{{"count", 3}, {"meta.ok", true}}, {1}},  // every filter must match
    };
    for (const auto& c : cases) {
        AppListRequest q;
        q.filters = c.filters;
        // The dump names the failing case, as the filters are its only label.
        EXPECT_EQ(is_of(app_list_sort(std::vector<json>(rows), q)), c.want) << c.filters.dump();
    }
}

// Rows 1 and 3 tie on "apple" and rows 2 and 6 tie as missing and null, so their order shows the
// stability. Descending moves the pair 2, 6 to the front but does not swap it, and the unknown
// direction "down" sorts ascending.
TEST(AppListSort, SortIsStableWithNullsLastAscending) {
    std::vector<json> rows = {
        {{"i", 1}, {"v", "apple"}},  {{"i", 2}},
        {{"i", 3}, {"v", "Apple"}},  {{"i", 4}, {"v", "Éclair"}},
        {{"i", 5}, {"v", "banana"}}, {{"i", 6}, {"v", nullptr}},
    };
    struct Case {
        std::string field;
        std::string dir;
        std::vector<int> want;
    };
    const Case cases[] = {
        // "é" sorts after ASCII letters by its lower-case bytes.
        {"v", "asc", {1, 3, 5, 4, 2, 6}},
        {"v", "DeSc", {2, 6, 4, 5, 1, 3}},
        {"v", "down", {1, 3, 5, 4, 2, 6}},
    };
    for (const auto& c : cases) {
        AppListRequest q;
        q.sort = ListSort{c.field, c.dir};
        EXPECT_EQ(is_of(app_list_sort(std::vector<json>(rows), q)), c.want) << c.dir;
    }

    // One value pair for each same-kind rule, plus a text that looks like a number, to show that
    // kind is looked at before content.
    std::vector<json> mixed = {
        {{"i", 1}, {"v", 10}},    {{"i", 2}, {"v", 9.5}},  {{"i", 3}, {"v", true}},
        {{"i", 4}, {"v", false}}, {{"i", 5}, {"v", "10"}},
    };
    // Numbers by value, booleans false first; across kinds by JSON text:
    // "\"10\"" < "10" < "9.5" < "false" < "true".
    AppListRequest q;
    q.sort = ListSort{"v", "asc"};
    auto sorted = is_of(app_list_sort(std::move(mixed), q));
    // The JSON text of "10" begins with a quote, which sorts before digits and letters, so row 5
    // leads.
    EXPECT_EQ(sorted.front(), 5);
    // 9.5 comes before 10 by value; as JSON texts the two would stand the other way round.
    EXPECT_LT(std::ranges::find(sorted, 2) - sorted.begin(), std::ranges::find(sorted, 1) - sorted.begin());
    EXPECT_LT(std::ranges::find(sorted, 4) - sorted.begin(), std::ranges::find(sorted, 3) - sorted.begin());
}

// A step does not index a list, so "l.0.x" gives null although element 0 has an "x". "a.b.c.d"
// stops at the number 1, which has no members.
TEST(AppListSort, DottedPathsFollowObjectsOnly) {
    const json v = {{"a", {{"b", {{"c", 1}}}}}, {"l", json::array({{{"x", 1}}})}};
    EXPECT_EQ(dotted_path_value(v, "a.b.c"), 1);
    EXPECT_TRUE(dotted_path_value(v, "a.x").is_null());
    EXPECT_TRUE(dotted_path_value(v, "l.0.x").is_null());
    EXPECT_TRUE(dotted_path_value(v, "a.b.c.d").is_null());
    EXPECT_TRUE(dotted_path_value(json(5), "a").is_null());
}

}  // namespace
}  // namespace kelm::apps::records
