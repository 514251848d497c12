// The check of a sql node's statement, made once when a flow is validated or
// compiled: one statement, no literal or comment holding a placeholder, no
// dollar quoting, and every ${...} placeholder turned into a numbered bound
// parameter, so that record values never become part of the SQL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "nodes/sql/sql_node_spec.hpp"

namespace kelm::pipeline::nodes::sql {

// One bound parameter; its place in the list, counted from 1, is its number
// in the statement text.
struct SqlParam {
    // A record value: `path` trimmed, without the trailing "?" that makes it
    // optional.
    struct Path {
        std::string path;
        bool optional = false;
        bool operator==(const Path&) const = default;
    };
    // The text of a secret ("secret:...") or instance variable ("var:...").
    struct Reference {
        std::string text;
        bool operator==(const Reference&) const = default;
    };
    std::variant<Path, Reference> value;
    bool operator==(const SqlParam&) const = default;
};

struct CompiledSql {
    std::string text;  // the statement with $1, $2, ... in place of the placeholders
    std::vector<SqlParam> params;
    bool operator==(const CompiledSql&) const = default;
};

// Checks the statement and numbers its placeholders; the first failing check
// as "sql node '{id}': ...". Touches no database, secret or variable store.
Result<CompiledSql> compile_sql_query(const SqlNodeSpec& spec);

// Replaces every ${...} of `text` by $n, appending new parameters to
// `params` (an equal parameter keeps its number). The first bad placeholder
// fills `error`; later ones still take a number.
std::string render_sql_placeholders(std::string_view text, std::string_view node_id, std::vector<SqlParam>& params,
                                    std::optional<std::string>& error);

}  // namespace kelm::pipeline::nodes::sql
