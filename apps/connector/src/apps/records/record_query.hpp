// A page request over one collection and the SQL it becomes: the condition,
// the order and the numbered parameters. Values only ever travel as
// parameters; the page size and offset are the only numbers in the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/records/record_store_error.hpp"

namespace kelm::apps::records {

inline constexpr std::uint64_t kMaxRecordPage = 20'000;
// The longest search text: each is matched against every text value of the
// collection, so its cost grows with its length times the stored text, on
// connections every write of the app shares.
inline constexpr std::size_t kMaxSearchBytes = 256;

struct RecordQuery {
    std::string app;
    std::string coll;
    // Exact-match conditions on system or data fields, in order.
    std::vector<std::pair<std::string, nlohmann::json>> filters;
    // Looked for in the record's top-level text values.
    std::optional<std::string> search;
    std::optional<std::string> sort;
    bool desc = false;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
};

using SqlParam = std::variant<std::string, std::int64_t, double>;

struct RecordQuerySql {
    std::string condition;
    std::string order;
    // Parameter n is params[n - 1]; the first `condition_params` belong to
    // the condition, a sort path (when there is one) comes after them.
    std::vector<SqlParam> params;
    std::size_t condition_params = 0;
    std::uint64_t page_size = 1;
    std::uint64_t offset = 0;
    // Whether the query reads into every record's data (a search, a filter
    // or sort on a data field): its cost grows with the collection's bytes.
    bool reads_data = false;

    std::string count_sql() const;
    std::string page_sql() const;
};

// Invalid for a filter name that is no field name and for a sort that names
// no field.
std::expected<RecordQuerySql, RecordStoreError> build_record_query(const RecordQuery& query);

// `\`, `%` and `_` escaped with `\` for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace kelm::apps::records
