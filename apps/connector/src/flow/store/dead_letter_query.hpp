// The filter and page of a dead-letter listing or bulk action, and the SQL
// filter it becomes: clause texts are fixed, every supplied value is a bound
// parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flow/store/dead_letter.hpp"

namespace kelm::db {
class Statement;
}

namespace kelm::pipeline::store {

struct DeadLetterQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    // "open" when absent; "all" for every status.
    std::optional<std::string> status;
    std::optional<std::string> source;
    // The node that failed.
    std::optional<std::string> node;
    // Text contained in the error, the machine id or the source.
    std::optional<std::string> q;
    // Parked at or after / at or before, compared as stored text.
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::vector<std::int64_t>> ids;
    bool oldest_first = false;
};

using SqlParameter = std::variant<std::string, std::int64_t>;

struct SqlFilter {
    // Empty, or " WHERE " and the clauses.
    std::string text;
    // Numbered ?1, ?2 ... in this order.
    std::vector<SqlParameter> parameters;
    bool operator==(const SqlFilter&) const = default;
};

// The filter of a query; an unknown status is Invalid.
std::expected<SqlFilter, DeadLetterError> where_clause(const DeadLetterQuery& query);

// Binds every parameter by its number.
void bind_parameters(db::Statement& statement, const std::vector<SqlParameter>& parameters);

}  // namespace kelm::pipeline::store
