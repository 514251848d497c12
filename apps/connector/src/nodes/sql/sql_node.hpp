// The settings a sql node runs with, built once per deploy from its checked
// settings: the numbered statement, its parameters and every default filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "nodes/sql/sql_node_spec.hpp"
#include "nodes/sql/sql_query.hpp"

namespace kelm::pipeline::nodes::sql {

struct SqlNode {
    std::string id;
    std::string sql;  // the compiled text, $1, $2, ... in place of placeholders
    std::vector<SqlParam> params;
    std::string into;
    std::chrono::milliseconds timeout{10000};
    std::uint64_t max_rows = 1000;
    SqlNodeMode mode;
    bool first = false;
    bool read_only = false;
    bool operator==(const SqlNode&) const = default;
};

// compile_sql_query, then the mode, then the defaults: `into` "sql" unless
// given (not blank), `timeout_ms` 10000 or the given value held within
// 100 ... 600000, `max_rows` 1000, `first` and `read_only` false.
Result<SqlNode> build_sql_node(const SqlNodeSpec& spec);

}  // namespace kelm::pipeline::nodes::sql
