/*
 * Builds the message and retry flag of a database failure: a server error is sorted by its
 * SQLSTATE, a client error by whether the connection closed.
 */
#include "nodes/sql/sql_failure.hpp"

#include <fmt/format.h>

#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

bool transient_code(std::string_view code) {
    if (code.size() < 2) return false;
    if (code.starts_with("08") || code.starts_with("53")) return true;
    return code == "40001" || code == "40P01" || code == "57P01" || code == "57P03";
}

}  // namespace

SqlFailure classify_sql_error(std::string_view node_id, const SqlClientError& error) {
    // A server report wins: `text` and `connection_closed` are then ignored, so 23505 on a closed
    // connection stays permanent.
    if (error.server)
        return {secrets::redact_secret_values(
                    fmt::format("sql node '{}': {} (SQLSTATE {})", node_id, error.server->message, error.server->code)),
                transient_code(error.server->code)};
    return {secrets::redact_secret_values(fmt::format("sql node '{}': {}", node_id, error.text)),
            error.connection_closed};
}

}  // namespace kelm::pipeline::nodes::sql
