// Sorting a database failure of the sql node into one a later delivery may
// cure (the record is retried) and one it cannot (the record fails), with
// the message the trace, dead letter and alert show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm::pipeline::nodes::sql {

// A failure as the PostgreSQL client reports it.
struct SqlClientError {
    // An error the server reported.
    struct Server {
        std::string code;  // SQLSTATE
        std::string message;
    };
    std::optional<Server> server;
    // The client's own description, for errors the server did not report.
    std::string text;
    // The client found the connection closed.
    bool connection_closed = false;
};

struct SqlFailure {
    std::string message;
    bool transient = false;
    bool operator==(const SqlFailure&) const = default;
};

// "sql node '<id>': <server message> (SQLSTATE <code>)" or "sql node '<id>':
// <client text>", registered secret values masked. Server codes of class 08
// and 53, 40001, 40P01, 57P01 and 57P03 are transient; of client errors only
// a closed connection is.
SqlFailure classify_sql_error(std::string_view node_id, const SqlClientError& error);

}  // namespace kelm::pipeline::nodes::sql
