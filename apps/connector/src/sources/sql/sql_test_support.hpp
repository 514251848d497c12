// Shared by the query sources' tests: a query's settings with the id "q1".
#pragma once

#include <optional>
#include <string>

#include "sql/postgres/sql_settings.hpp"

namespace kelm::sources::sql::testing_support {

inline postgres::ClickHouseQuery query(std::string sql, std::optional<std::string> cursor = std::nullopt) {
    postgres::ClickHouseQuery q;
    q.id = "q1";
    q.query = std::move(sql);
    q.cursor_column = std::move(cursor);
    return q;
}

}  // namespace kelm::sources::sql::testing_support
