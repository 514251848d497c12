// The TLS settings of the PostgreSQL connection, merged from the `postgres`
// section and the query of `postgres.url` (the URL wins), and the connection
// text that is left for the connection-string reader once they are taken out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/postgres/sql_settings.hpp"
#include "core/error.hpp"

namespace kelm::postgres {

// One query-parameter value of a PostgreSQL URL, decoded: "%" and two hex
// digits become that byte, every other byte passes unchanged, and the result
// is read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode_param(std::string_view raw);

// An error whose text is "postgres.url: " followed by `message`.
Error postgres_url_error(std::string message);

// What the section and the URL ask of TLS, before any file is read.
struct PgTlsRequest {
    postgres::PostgresSslMode sslmode = postgres::PostgresSslMode::prefer;
    std::optional<std::string> ca_cert;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    // The connection string without the TLS parameters.
    std::string conn_string;
    bool operator==(const PgTlsRequest&) const = default;
};

// Trims the URL, refuses `sslmode` in the keyword/value form, takes
// `sslmode`, `sslrootcert`, `sslcert` and `sslkey` out of a URL's query and
// checks that the client certificate and key come together.
Result<PgTlsRequest> merge_tls_settings(const postgres::PostgresConfig& section);

// True when the text is in the URL form ("postgres://" or "postgresql://",
// letter case exact).
bool is_postgres_url(std::string_view text);

}  // namespace kelm::postgres
