// Building the pool: the options forced on every connection, what is
// refused, and that nothing is opened or read that the mode does not need.
#include <gtest/gtest.h>

#include "sql/postgres/pg_pool.hpp"

namespace kelm::postgres {
namespace {

using M = postgres::PostgresSslMode;

postgres::PostgresConfig section(std::string url, M mode = M::prefer) {
    postgres::PostgresConfig c;
    c.url = std::move(url);
    c.sslmode = mode;
    return c;
}

// The string asks for 60 seconds and no keepalives. Both values parse, so the 10 and the true seen
// here prove that the builder overwrites them.
TEST(BuildPostgresConfig, ForcesTimeoutsAndKeepalives) {
    auto pool = build_postgres_config(section("host=db user=app connect_timeout=60 keepalives=0"));
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ(pool->settings().connect_timeout_s, 10);
    EXPECT_TRUE(pool->settings().keepalives);
    EXPECT_EQ(pool->settings().options, "-c statement_timeout=25000");
    EXPECT_TRUE(pool->uses_tls());
    // Size 0 shows that building the pool opens no connection. The maximum of 8 comes from the
    // default PgPoolLimits that the overload without limits passes on.
    EXPECT_EQ(pool->status().size, 0u);
    EXPECT_EQ(pool->status().max_size, 8u);

    // Given options take the place of the default, so the statement timeout is gone from the
    // expected text. `%20` and `%3D` are decoded to a space and `=`.
    auto with_options = build_postgres_config(section("postgres://app@db/x?options=-c%20search_path%3Dplant"));
    ASSERT_TRUE(with_options);
    EXPECT_EQ(with_options->settings().options, "-c search_path=plant");
}

TEST(BuildPostgresConfig, DisableReadsNoFile) {
    auto c = section("postgres://app@db/x", M::disable);
    // Reading this path would fail the build, so success shows that the file was not touched.
    c.ca_cert = "/nonexistent/ca.pem";
    auto pool = build_postgres_config(c);
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_FALSE(pool->uses_tls());
}

TEST(BuildPostgresConfig, LoadBalancingAndNegotiation) {
    auto random = build_postgres_config(section("postgres://app@a,b/x?load_balance_hosts=random"));
    ASSERT_TRUE(random);
    EXPECT_EQ(random->settings().load_balance_hosts, PgLoadBalanceHosts::random);
    EXPECT_TRUE(build_postgres_config(section("postgres://app@a/x?sslnegotiation=postgres")));
    // The reader accepts `direct` as a valid value and the builder refuses it, which is why the
    // message starts with `postgres.url:` and not with `invalid connection string:`.
    auto direct = build_postgres_config(section("postgres://app@a/x?sslnegotiation=direct"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message,
              "postgres.url: sslnegotiation=direct is not supported: the PostgreSQL client library of this build "
              "(libpq 15) starts TLS only after asking the server; use sslnegotiation=postgres");
}

TEST(BuildPostgresConfig, FirstFailureWins) {
    // The middle cases hold two mistakes each, and the expected message tells which step runs
    // first. A bad sslmode and an unpaired client certificate both win over the unknown option
    // `bogus`, since the TLS settings are merged before the string is parsed. `bogus` in turn wins
    // over the missing CA file, which is read last. The final case has the missing file alone, to
    // show that it is reported once nothing precedes it.
    const std::pair<postgres::PostgresConfig, std::string> cases[] = {
        {section("host=db sslmode=disable"),
         "postgres.url: `sslmode` in a key=value connection string is not supported; use a postgres:// URL or the "
         "`sslmode` config field"},
        {section("postgres://db/x?sslmode=off&bogus=1"),
         "postgres.url: invalid sslmode `off` (expected disable, prefer, require, verify-ca or verify-full)"},
        {section("postgres://db/x?bogus=1&sslcert=c.pem"),
         "postgres: client_cert and client_key must be set together (mutual TLS)"},
        {section("postgres://db/x?bogus=1&sslrootcert=/nonexistent/ca.pem"),
         "invalid connection string: unknown option `bogus`"},
        {section("postgres://db/x?sslrootcert=/nonexistent/ca.pem"),
         "postgres.ca_cert: cannot read /nonexistent/ca.pem"},
    };
    for (const auto& [config, message] : cases) {
        auto pool = build_postgres_config(config);
        ASSERT_FALSE(pool) << config.url;
        EXPECT_EQ(pool.error().message, message) << config.url;
    }
}

}  // namespace
}  // namespace kelm::postgres
