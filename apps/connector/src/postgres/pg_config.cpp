// Building the shared PostgreSQL pool from the `postgres` section.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "postgres/pg_pool.hpp"
#include "postgres/pg_pool_state.hpp"
#include "postgres/pg_url_params.hpp"

namespace kelm::postgres {

namespace {

// libpq fills every setting the connection does not give from a PG*
// variable, and some (the password, hostaddr, date style, time zone) cannot
// be overridden by an explicit keyword. The configuration alone decides
// how the service connects, so these variables are taken out of the
// process environment once, before the first pool exists.
void drop_libpq_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::set<std::string> names = {
            "PGSERVICE",   "PGSERVICEFILE", "PGSYSCONFDIR", "PGDATESTYLE", "PGTZ",
            "PGGEQO",      "PGREALM",       "PGHOSTADDR",   "PGPASSWORD",  "PGPASSFILE",
            "PGSSLCRLDIR", "PGREQUIREPEER", "PGSSLMODE",    "PGHOST",      "PGPORT",
            "PGUSER",      "PGDATABASE",    "PGOPTIONS",    "PGAPPNAME",   "PGCLIENTENCODING",
            "PGSSLSNI",    "PGGSSENCMODE",  "PGKRBSRVNAME", "PGGSSLIB",    "PGTARGETSESSIONATTRS"};
        if (PQconninfoOption* defaults = PQconndefaults()) {
            for (const PQconninfoOption* o = defaults; o->keyword; ++o) {
                if (o->envvar) names.insert(o->envvar);
            }
            PQconninfoFree(defaults);
        }
        for (const auto& n : names) unsetenv(n.c_str());
    });
}

}  // namespace

Result<PgPool> build_postgres_config(const config::PostgresConfig& section) {
    return build_postgres_config(section, PgPoolLimits{});
}

Result<PgPool> build_postgres_config(const config::PostgresConfig& section, PgPoolLimits limits) {
    auto request = merge_tls_settings(section);
    if (!request) return std::unexpected(request.error());
    auto settings = parse_pg_conn_string(request->conn_string);
    if (!settings) return std::unexpected(settings.error());
    if (settings->sslnegotiation == PgSslNegotiation::direct) {
        return fail(postgres_url_error(
            "sslnegotiation=direct is not supported by this build's PostgreSQL client library (libpq 15 starts TLS "
            "only after the PostgreSQL request); use sslnegotiation=postgres"));
    }
    settings->connect_timeout_s = 10;
    settings->keepalives = true;
    if (!settings->options) settings->options = "-c statement_timeout=25000";

    auto tls = build_tls_material(*request);
    if (!tls) return std::unexpected(tls.error());

    drop_libpq_environment();
    auto state = std::make_shared<PgPoolState>();
    state->settings = std::move(*settings);
    state->tls = std::move(*tls);
    state->limits = limits;
    return PgPool(std::move(state));
}

}  // namespace kelm::postgres
