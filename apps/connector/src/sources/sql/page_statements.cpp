#include "sources/sql/page_statements.hpp"

#include <fmt/format.h>

#include "sql/clickhouse/clickhouse_http.hpp"

namespace kelm::sources::sql {

using clickhouse::percent_encode_unreserved;

namespace {

// The server reads a query parameter's value in its escaped text form, where
// a backslash starts an escape: a cursor text is escaped before it is
// percent-encoded, or "C:\new" would come back as a line break.
std::string clickhouse_param(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\t': escaped += "\\t"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return "param_last=" + percent_encode_unreserved(escaped);
}

}  // namespace

bool is_sql_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

PgStatement postgres_page_statement(std::string_view query, std::string_view column, std::string_view type,
                                    const ReadPosition& at, std::size_t page_rows) {
    // The walk tells values apart by their text, so a value the server
    // takes as equal to another must read as it does, or the rows of one
    // value would read as several and the walk would step past those it
    // had not delivered: a numeric keeps its scale in its text (2, 2.0 and
    // 2.00 are one value), a float its sign of zero (-0 and 0), an interval
    // its units ('1 day' and '24 hours'), a case-insensitive text its case
    // ('b' and 'B').
    // Dates and times are written as JSON writes them, ISO 8601 with a
    // numeric offset whatever the database's date style: a style naming the
    // zone by its abbreviation (IST) may read back as another zone.
    const bool date_or_time =
        type == "timestamptz" || type == "timestamp" || type == "date" || type == "time" || type == "timetz";
    const auto cursor_text = date_or_time        ? fmt::format(R"((to_json(q."{}") #>> '{{}}'))", column)
                             : type == "numeric" ? fmt::format(R"(trim_scale(q."{}")::text)", column)
                             : type == "float4" || type == "float8" ? fmt::format(R"((q."{}" + '0')::text)", column)
                             : type == "interval" ? fmt::format(R"(justify_interval(q."{}")::text)", column)
                             : type == "citext"   ? fmt::format(R"(lower(q."{}"::text))", column)
                                                  : fmt::format(R"(q."{}"::text)", column);
    // The cursor is read back as its column's type, but a bit string's name
    // alone is bit(1), which refuses every longer one: it is read as varbit.
    const std::string_view type_read = type == "bit" ? std::string_view("varbit") : type;
    // The query may end in a line comment: the parenthesis after it starts
    // a line of its own.
    const auto head = fmt::format("SELECT row_to_json(q.*) AS row, {} AS wm FROM ({}\n) q", cursor_text, query);
    switch (at.form) {
        case PageForm::start:
            return {fmt::format(R"({} ORDER BY q."{}" ASC NULLS LAST LIMIT {})", head, column, page_rows), {}};
        case PageForm::after:
            return {fmt::format(R"({} WHERE q."{}" > ($1::text)::{} ORDER BY q."{}" ASC LIMIT {})", head, column,
                                type_read, column, page_rows),
                    {at.value}};
        case PageForm::within:
            // The whole row as text orders the rows of one value the same
            // way on every page, so the offset skips exactly those delivered.
            return {fmt::format(
                        R"({} WHERE q."{}" = ($1::text)::{} ORDER BY row_to_json(q.*)::text ASC OFFSET {} LIMIT {})",
                        head, column, type_read, at.offset, page_rows),
                    {at.value}};
    }
    return {};
}

std::optional<std::string> clickhouse_utc_time_type(std::string_view type) {
    if (type == "DateTime" || type.starts_with("DateTime(")) return "DateTime('UTC')";
    constexpr std::string_view k64 = "DateTime64(";
    if (!type.starts_with(k64)) return std::nullopt;
    const auto digits = type.substr(k64.size(), type.find_first_not_of("0123456789", k64.size()) - k64.size());
    if (digits.empty()) return std::nullopt;
    return fmt::format("DateTime64({}, 'UTC')", digits);
}

ClickHouseRequest clickhouse_page_request(std::string_view query, std::string_view column, std::string_view type,
                                          const ReadPosition& at, std::size_t page_rows) {
    // As on PostgreSQL, values the server takes as equal must read as one
    // text: a float's -0 reads as 0.
    const bool floating =
        type.find("Float32") != std::string_view::npos || type.find("Float64") != std::string_view::npos;
    // A time's text is the wall clock of its zone, which repeats an hour
    // when the clocks go back: read back as the earlier instant, the walk
    // would deliver that hour again and again and never pass it. Its cursor
    // is its UTC text, marked, bound back as a UTC time; an unmarked value
    // (saved before) is bound with the column's own type, as it was written.
    const auto utc_type = clickhouse_utc_time_type(type);
    const auto cursor_text =
        utc_type   ? fmt::format("concat('{}', toString(toTimeZone(`{}`, 'UTC')))", kClickHouseUtcCursorMark, column)
        : floating ? fmt::format("toString(if(`{0}` = 0, abs(`{0}`), `{0}`))", column)
                   : fmt::format("toString(`{}`)", column);
    std::string_view bound_type = type;
    std::string_view bound_value = at.value;
    if (utc_type && bound_value.starts_with(kClickHouseUtcCursorMark)) {
        bound_type = *utc_type;
        bound_value.remove_prefix(kClickHouseUtcCursorMark.size());
    }
    const auto head = fmt::format("SELECT *, {} AS __kelm_cursor FROM ({}\n)", cursor_text, query);
    switch (at.form) {
        case PageForm::start:
            return {fmt::format("{} ORDER BY `{}` ASC LIMIT {} FORMAT JSONEachRow", head, column, page_rows), {}};
        case PageForm::after:
            return {fmt::format("{} WHERE `{}` > {{last:{}}} ORDER BY `{}` ASC LIMIT {} FORMAT JSONEachRow", head,
                                column, bound_type, column, page_rows),
                    {clickhouse_param(bound_value)}};
        case PageForm::within:
            // A hash of the whole row fixes the order within one value, and
            // the row's text breaks its ties: the hash of a row holding a
            // NULL is NULL, and rows of equal keys come back in any order,
            // so the offset would skip other rows than those delivered.
            return {fmt::format("{} WHERE `{}` = {{last:{}}} ORDER BY cityHash64(*) ASC, toString(tuple(*)) ASC "
                                "LIMIT {} OFFSET {} FORMAT JSONEachRow",
                                head, column, bound_type, page_rows, at.offset),
                    {clickhouse_param(bound_value)}};
    }
    return {};
}

}  // namespace kelm::sources::sql
