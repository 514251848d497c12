// Building the shared PostgreSQL pool from the `postgres` section.
#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/pg_pool_state.hpp"
#include "sql/postgres/pg_url_params.hpp"

namespace kelm::postgres {

Result<PgPool> build_postgres_config(const postgres::PostgresConfig& section) {
    return build_postgres_config(section, PgPoolLimits{});
}

// The steps run from text to files: TLS settings are merged, the remaining string is parsed, and
// only then is the TLS material built. A mistake in the URL is therefore reported before a
// certificate path is looked at.
Result<PgPool> build_postgres_config(const postgres::PostgresConfig& section, PgPoolLimits limits) {
    auto request = merge_tls_settings(section);
    if (!request) return std::unexpected(request.error());
    auto settings = parse_pg_conn_string(request->conn_string);
    if (!settings) return std::unexpected(settings.error());
    if (settings->sslnegotiation == PgSslNegotiation::direct) {
        return fail(postgres_url_error(
            "sslnegotiation=direct is not supported: the PostgreSQL client library of this build (libpq 15) "
            "starts TLS only after asking the server; use sslnegotiation=postgres"));
    }
    // Set after parsing, so `connect_timeout` and `keepalives` from the connection string are
    // overwritten.
    settings->connect_timeout_s = 10;
    settings->keepalives = true;
    // This is a default, not an addition: options given in the string replace it whole, including
    // the statement timeout.
    if (!settings->options) settings->options = "-c statement_timeout=25000";

    auto tls = build_tls_material(*request);
    if (!tls) return std::unexpected(tls.error());

    auto state = std::make_shared<PgPoolState>();
    state->settings = std::move(*settings);
    state->tls = std::move(*tls);
    state->limits = limits;
    return PgPool(std::move(state));
}

}  // namespace kelm::postgres
