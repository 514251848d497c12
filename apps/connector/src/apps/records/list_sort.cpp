/*
 * Rows pass through four steps in a fixed order: search and filters erase in place, sort rebuilds
 * the vector, and paging moves one slice out. The total is counted after the erasing and before
 * the slice, so it covers matches on other pages too. Filters and sort read fields through
 * dotted_path_value, which hands out references into the rows, or to one shared null, instead of
 * copies. Those references are good only while the rows stay put.
 */
#include "apps/records/list_sort.hpp"

#include <algorithm>
#include <limits>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "unicode/unicode_case.hpp"

namespace kelm::apps::records {

namespace {

// Folds A to Z only, so "DeSc" equals "desc" while bytes outside ASCII must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A text against another kind is compared with that value's JSON text, so 3 matches "3" and a null
// field matches "null". Two texts must be settled before that, because the JSON text of a string
// carries quotes and would not equal the bare string.
bool filter_matches(const nlohmann::json& row_value, const nlohmann::json& expected) {
    if (row_value.is_boolean() && expected.is_boolean()) return row_value == expected;
    if (row_value.is_number() && expected.is_number()) return row_value.get<double>() == expected.get<double>();
    if (row_value.is_string() && expected.is_string()) return row_value == expected;
    if (row_value.is_string()) return core::to_json_text(expected) == row_value.get_ref<const std::string&>();
    if (expected.is_string()) return core::to_json_text(row_value) == expected.get_ref<const std::string&>();
    return core::json_equal(row_value, expected);
}

// One row's sort key, with the lower case of a text made once.
struct SortKey {
    // Not owned: points into a row or at the shared null, so it is good until the rows are moved.
    const nlohmann::json* value;
    std::string lower;
};

// Gives -1, 0 or 1 in the ascending sense. A null ranks after any other value and two nulls tie,
// so the stable sort keeps their order.
int compare_keys(const SortKey& a, const SortKey& b) {
    const bool a_null = a.value->is_null();
    const bool b_null = b.value->is_null();
    if (a_null || b_null) return a_null == b_null ? 0 : (a_null ? 1 : -1);
    const nlohmann::json& x = *a.value;
    const nlohmann::json& y = *b.value;
    if (x.is_boolean() && y.is_boolean()) return static_cast<int>(x.get<bool>()) - static_cast<int>(y.get<bool>());
    if (x.is_number() && y.is_number()) {
        const double dx = x.get<double>();
        const double dy = y.get<double>();
        return dx < dy ? -1 : (dy < dx ? 1 : 0);
    }
    // Two texts by their lower case; any other pair (mixed kinds, lists,
    // objects) by its compact JSON text.
    const int c = x.is_string() && y.is_string() ? a.lower.compare(b.lower)
                                                 : core::to_json_text(x).compare(core::to_json_text(y));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// The result refers into value or to the static null, so it must not outlive value. A member whose
// own name holds a dot cannot be reached, since the path is split at each one.
const nlohmann::json& dotted_path_value(const nlohmann::json& value, std::string_view path) {
    static const nlohmann::json kNull;
    const nlohmann::json* at = &value;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string_view step =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!at->is_object()) return kNull;
        auto it = at->find(step);
        if (it == at->end()) return kNull;
        at = &*it;
        if (dot == std::string_view::npos) return *at;
        // After a trailing dot start equals path.size(), where substr still gives an empty step
        // instead of throwing.
        start = dot + 1;
    }
}

// The needle must already be in lower case, as only the value's texts are folded here.
bool value_contains_text(const nlohmann::json& value, std::string_view lower_needle) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return core::to_json_text(value).find(lower_needle) != std::string::npos;
        case nlohmann::json::value_t::string:
            return unicode::unicode_lower(value.get_ref<const std::string&>()).find(lower_needle) != std::string::npos;
        case nlohmann::json::value_t::array:
            return std::ranges::any_of(value,
                                       [&](const nlohmann::json& v) { return value_contains_text(v, lower_needle); });
        case nlohmann::json::value_t::object:
            return std::ranges::any_of(value.items(),
                                       [&](const auto& m) { return value_contains_text(m.value(), lower_needle); });
        default: return false;
    }
}

ListPage app_list_sort(std::vector<nlohmann::json>&& rows, const AppListRequest& request) {
    if (request.q) {
        const std::string needle = unicode::unicode_lower(*request.q);
        // An empty needle is found in any text or number but not in a boolean or null, so a row of
        // just those would be dropped. Skipping the step keeps every row.
        if (!needle.empty())
            std::erase_if(rows, [&](const nlohmann::json& row) { return !value_contains_text(row, needle); });
    }
    if (request.filters.is_object()) {
        for (const auto& [field, expected] : request.filters.items()) {
            // A null or "" filter is passed over; the text "null" is what selects null or missing
            // fields.
            if (expected.is_null() || (expected.is_string() && expected.get_ref<const std::string&>().empty()))
                continue;
            // Each filter erases from what the one before left, so a row must meet them all to
            // stay.
            std::erase_if(rows, [&](const nlohmann::json& row) {
                return !filter_matches(dotted_path_value(row, field), expected);
            });
        }
    }
    if (request.sort) {
        const bool desc = iequals_ascii(request.sort->dir, "desc");
        std::vector<SortKey> keys;
        keys.reserve(rows.size());
        // keys[i] belongs to rows[i] and points into it, so rows must not change until the sort is
        // done.
        for (const auto& row : rows) {
            const nlohmann::json& v = dotted_path_value(row, request.sort->field);
            keys.push_back(
                {&v, v.is_string() ? unicode::unicode_lower(v.get_ref<const std::string&>()) : std::string()});
        }
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Descending flips the comparison instead of reversing the result, so ties keep their
        // input order; nulls then come first.
        std::ranges::stable_sort(order, [&](std::size_t ia, std::size_t ib) {
            const int c = compare_keys(keys[ia], keys[ib]);
            return desc ? c > 0 : c < 0;
        });
        std::vector<nlohmann::json> sorted;
        sorted.reserve(rows.size());
        // From here the key pointers refer to moved-from rows and are not read again.
        for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
        rows = std::move(sorted);
    }
    ListPage page;
    page.total = rows.size();
    std::uint64_t offset = 0;
    std::uint64_t size = kMaxExportRows;
    if (!request.export_rows) {
        // A size of 0 becomes 1 and 5000 becomes 1000. The lower bound also keeps the division
        // below from dividing by zero.
        size = std::clamp<std::uint64_t>(request.page_size.value_or(kDefaultListPageSize), 1, kMaxListPageSize);
        if (request.page && *request.page >= 1) {
            const std::uint64_t pages_before = *request.page - 1;
            // Saturates instead of wrapping: with page UINT64_MAX and size 1000 the product would
            // overflow, and a wrapped offset could land on real rows. The maximum lies past the
            // end and gives an empty page.
            offset = pages_before > std::numeric_limits<std::uint64_t>::max() / size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : pages_before * size;
        }
    }
    if (offset < rows.size()) {
        // Bounding by the rows left keeps the addition from overflowing. With 25 rows, page 3 of
        // size 10 has offset 20, takes min(10, 5) rows and ends at 25.
        const std::uint64_t end = std::min<std::uint64_t>(rows.size(), offset + std::min(size, rows.size() - offset));
        page.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(offset)),
                         std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return page;
}

}  // namespace kelm::apps::records
