/*
 * Translates a page request into SQL text and a matching list of bound values. The condition is
 * built first, from app, collection, filters and search; the sort comes after it, so that a count
 * can use the condition with its own leading parameters alone. Each placeholder takes its number
 * from the size of the parameter list, which makes the order of pushing and formatting essential.
 * Filters whose value cannot be compared are dropped, while bad names and overlong searches are
 * errors. Nothing is executed here.
 */
#include "apps/records/record_query.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "apps/records/record_fields.hpp"

namespace kelm::apps::records {

namespace {

// This order fixes the position of each column in the page's result rows, so any code that reads
// them by index depends on it.
constexpr std::string_view kRecordColumns = "id, data, rev, created_ms, updated_ms, created_by, updated_by";

// A `_rev` filter: integers only; one written with a fraction or exponent, or
// out of range, compares with 0.
std::optional<SqlParam> rev_filter_value(const nlohmann::json& value) {
    // nlohmann reports unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return SqlParam(value.get<std::int64_t>());
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return SqlParam(u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? static_cast<std::int64_t>(u)
                            : std::int64_t{0});
    }
    if (value.is_number_float()) return SqlParam(std::int64_t{0});
    return std::nullopt;
}

// An empty result means "leave this filter out", not a failure. The two time columns take no
// filter value of any kind.
std::optional<SqlParam> system_filter_value(std::string_view column, const nlohmann::json& value) {
    if (column == "rev") return rev_filter_value(value);
    if (column == "created_ms" || column == "updated_ms") return std::nullopt;
    if (value.is_string()) return SqlParam(value.get<std::string>());
    return std::nullopt;
}

std::optional<SqlParam> data_filter_value(const nlohmann::json& value) {
    // SQLite's json_extract returns 1 and 0 for JSON true and false, so a boolean has to be bound
    // as an integer to match.
    if (value.is_boolean()) return SqlParam(std::int64_t{value.get<bool>() ? 1 : 0});
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return SqlParam(static_cast<std::int64_t>(u));
        // Past the signed 64-bit range SQLite has no integer for the value, so it is compared as a
        // double, with the rounding that brings.
        return SqlParam(static_cast<double>(u));
    }
    if (value.is_number_integer()) return SqlParam(value.get<std::int64_t>());
    if (value.is_number_float()) return SqlParam(value.get<double>());
    if (value.is_string()) return SqlParam(value.get<std::string>());
    return std::nullopt;
}

}  // namespace

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The backslash needs escaping as well, or one in the search text would act on the
        // character after it. `50%_a\b` becomes `50\%\_a\\b`.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::expected<RecordQuerySql, RecordStoreError> build_record_query(const RecordQuery& query) {
    if (query.search && query.search->size() > kMaxSearchBytes)
        return std::unexpected(
            RecordStoreError::invalid(fmt::format("the search text is longer than {} bytes", kMaxSearchBytes)));
    RecordQuerySql sql;
    // App and collection hold numbers 1 and 2, so the first filter starts at 3.
    sql.condition = "app = ?1 AND coll = ?2";
    sql.params = {SqlParam(query.app), SqlParam(query.coll)};
    for (const auto& [name, value] : query.filters) {
        // A leading underscore is let through even where the rest is no valid field name. If it
        // names no system column it is handled as data: `_x-y` is looked up under the path
        // `$._x-y`.
        if (!is_valid_record_field_name(name) && !name.starts_with('_'))
            return std::unexpected(RecordStoreError::invalid(fmt::format("'{}' is not a field name", name)));
        if (const auto column = system_field_column(name)) {
            auto param = system_filter_value(*column, value);
            if (!param) continue;
            sql.params.push_back(std::move(*param));
            sql.condition += fmt::format(" AND {} = ?{}", *column, sql.params.size());
            continue;
        }
        auto param = data_filter_value(value);
        // Decided before the path is pushed; otherwise a dropped filter would leave a parameter
        // that no placeholder uses. The path is bound as well, so the name does not enter the SQL
        // text.
        if (!param) continue;
        sql.params.emplace_back("$." + name);
        const std::size_t path_n = sql.params.size();
        sql.params.push_back(std::move(*param));
        sql.condition += fmt::format(" AND json_extract(data, ?{}) = ?{}", path_n, sql.params.size());
        sql.reads_data = true;
    }
    // An empty search adds no condition. As the pattern `%%` it would still demand at least one
    // text value and so hide records without any.
    if (query.search && !query.search->empty()) {
        sql.params.emplace_back("%" + escape_like(*query.search) + "%");
        sql.condition += fmt::format(
            " AND EXISTS (SELECT 1 FROM json_each(app_records.data) j WHERE j.type = 'text' AND j.value LIKE ?{} "
            "ESCAPE '\\')",
            sql.params.size());
        sql.reads_data = true;
    }
    // Taken before the sort adds its path, since the count query has no placeholder for it. A
    // search sorted by `title` has 3 condition parameters, and the path becomes number 4.
    sql.condition_params = sql.params.size();

    const std::string_view dir = query.desc ? "DESC" : "ASC";
    if (!query.sort) {
        sql.order = "updated_ms DESC, id";
    } else if (const auto column = system_field_column(*query.sort)) {
        sql.order = fmt::format("{} {}", *column, dir);
    } else if (is_valid_record_field_name(*query.sort)) {
        sql.params.emplace_back("$." + *query.sort);
        // The id breaks ties between equal values, so that records do not shift between pages.
        sql.order = fmt::format("json_extract(data, ?{}) {}, id", sql.params.size(), dir);
        sql.reads_data = true;
    } else {
        return std::unexpected(RecordStoreError::invalid(fmt::format("cannot sort by '{}'", *query.sort)));
    }
    // A limit of 0 becomes 1 and 20001 becomes 20000; neither is an error.
    sql.page_size = std::clamp<std::uint64_t>(query.limit, 1, kMaxRecordPage);
    // SQLite reads a larger OFFSET as no integer; so far on, the page is empty.
    sql.offset = std::min<std::uint64_t>(query.offset, std::numeric_limits<std::int64_t>::max());
    return sql;
}

std::string RecordQuerySql::count_sql() const {
    return fmt::format("SELECT COUNT(*) FROM app_records WHERE {}", condition);
}

std::string RecordQuerySql::page_sql() const {
    return fmt::format("SELECT {} FROM app_records WHERE {} ORDER BY {} LIMIT {} OFFSET {}", kRecordColumns, condition,
                       order, page_size, offset);
}

}  // namespace kelm::apps::records
