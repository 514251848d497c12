// The connection-string reader: both forms, the keywords, and each message.
#include "sql/postgres/pg_conn_string.hpp"

#include <gtest/gtest.h>

namespace kelm::postgres {
namespace {

// A URL mixes three sources for one result: the part before the path, the path itself and the
// query. Percent escapes are decoded in the password (`%40` to `@`) and in the database name
// (`%20` to a space).
TEST(ParsePgConnString, UrlForm) {
    auto r = parse_pg_conn_string(
        "postgres://app:p%40ss:w@db1,db2:6000,[::1]:7000/plant%20a?application_name=edge&"
        "host=db4&connect_timeout=60&target_session_attrs=read-write");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->user, "app");
    // Only the first colon splits user from password, so `app:p%40ss:w` leaves the second colon
    // inside the password.
    EXPECT_EQ(r->password, "p@ss:w");
    EXPECT_EQ(r->dbname, "plant a");
    EXPECT_EQ(r->application_name, "edge");
    // A `host` in the query is added after the hosts of the URL proper rather than replacing them,
    // and the brackets around the IPv6 address are dropped.
    EXPECT_EQ(r->hosts, (std::vector<std::string>{"db1", "db2", "::1", "db4"}));
    // db1 gives no port and takes 5432, while db4 from the query adds no port at all. That leaves
    // four hosts beside three ports: the reader accepts it, and host_targets is what rejects such
    // a count.
    EXPECT_EQ(r->ports, (std::vector<std::uint16_t>{5432, 6000, 7000}));
    EXPECT_EQ(r->connect_timeout_s, 60);
    EXPECT_EQ(r->target_session_attrs, PgTargetSessionAttrs::read_write);
}

TEST(ParsePgConnString, KeywordValueForm) {
    auto r = parse_pg_conn_string(
        "  host = db,/run/pg  port=5433,  user='my app' password='it\\'s' dbname=a\\ b options='-c search_path=x'"
        " keepalives=0 keepalives_idle=30 keepalives_interval=5 keepalives_retries=3 tcp_user_timeout=9"
        " hostaddr=10.0.0.1,::1 channel_binding=require load_balance_hosts=random sslnegotiation=postgres ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hosts, (std::vector<std::string>{"db", "/run/pg"}));
    // The value is `5433,` with a trailing comma, and the empty entry after the comma counts as
    // the default 5432, so the list still pairs with the two hosts.
    EXPECT_EQ(r->ports, (std::vector<std::uint16_t>{5433, 5432}));
    EXPECT_EQ(r->user, "my app");
    // After C++ escaping the text holds `it\'s`, where the backslash keeps the quote from ending
    // the value. In the unquoted dbname it does the same for a space.
    EXPECT_EQ(r->password, "it's");
    EXPECT_EQ(r->dbname, "a b");
    EXPECT_EQ(r->options, "-c search_path=x");
    EXPECT_FALSE(r->keepalives);
    EXPECT_EQ(r->keepalives_idle_s, 30);
    EXPECT_EQ(r->keepalives_interval_s, 5);
    EXPECT_EQ(r->keepalives_retries, 3u);
    EXPECT_EQ(r->tcp_user_timeout_s, 9);
    EXPECT_EQ(r->hostaddrs, (std::vector<std::string>{"10.0.0.1", "::1"}));
    EXPECT_EQ(r->channel_binding, PgChannelBinding::require);
    EXPECT_EQ(r->load_balance_hosts, PgLoadBalanceHosts::random);
}

TEST(ParsePgConnString, EdgeValues) {
    // Naming no host is not an error for the reader. It shows up later, when host_targets finds
    // both lists empty.
    EXPECT_EQ(parse_pg_conn_string("")->hosts.size(), 0u);
    EXPECT_EQ(parse_pg_conn_string("postgres://")->hosts.size(), 0u);
    // Quotes are the way to give an empty value: the password is then set but empty, whereas a
    // bare `host=` is an error.
    EXPECT_EQ(parse_pg_conn_string("password=''")->password, "");
    // A value runs to the next white space, so "port=5" is the host's value.
    EXPECT_EQ(parse_pg_conn_string("host= port=5")->hosts, std::vector<std::string>{"port=5"});
    // Zero and negative idle times both give 7200 instead of an error.
    EXPECT_EQ(parse_pg_conn_string("keepalives_idle=0")->keepalives_idle_s, 7200);
    EXPECT_EQ(parse_pg_conn_string("postgres://h?keepalives_idle=-5")->keepalives_idle_s, 7200);
    // A bare trailing slash leaves the name unset rather than empty, so libpq_keywords falls back
    // to the user, here `u`.
    EXPECT_EQ(parse_pg_conn_string("postgresql://u@h/")->dbname, std::nullopt);
}

TEST(ParsePgConnString, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"password='abc", "unterminated quoted connection parameter value"},
        {"postgres://db/p?application_name", "unterminated parameter"},
        {"postgres://db/p?user=x&b", "unterminated parameter"},
        {"host db", "unexpected character at byte 5: expected `=` but got `d`"},
        {"host=db user\xC3\xA9x", "unexpected EOF"},
        {"host", "unexpected EOF"},
        {"host=", "unexpected EOF"},
        {"host='a'b=1", "unknown option `b`"},
        {"POSTGRES://db/plant", "unexpected EOF"},
        {"sslrootcert=/ca.pem", "unknown option `sslrootcert`"},
        {"postgres://db/p?sslcompression=1", "unknown option `sslcompression`"},
        {"postgres://db:abc/p", "invalid value for option `port`"},
        {"port=70000", "invalid value for option `port`"},
        {"postgres://[::1/p", "invalid value for option `host`"},
        {"postgres://[::1]x/p", "invalid value for option `host`"},
        {"hostaddr=db.example", "invalid value for option `hostaddr`"},
        {"connect_timeout=ten", "invalid value for option `connect_timeout`"},
        {"keepalives=-1", "invalid value for option `keepalives`"},
        {"keepalives_retries=-1", "invalid value for option `keepalives_retries`"},
        {"target_session_attrs=primary", "invalid value for option `target_session_attrs`"},
        {"channel_binding=yes", "invalid value for option `channel_binding`"},
        {"load_balance_hosts=Random", "invalid value for option `load_balance_hosts`"},
        {"sslnegotiation=tls", "invalid value for option `sslnegotiation`"},
        {"postgres://u%ff@db", "invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const auto& [text, cause] : cases) {
        auto r = parse_pg_conn_string(text);
        // This has to stop the test, because the next line reads an error that a successful result
        // does not hold.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "invalid connection string: " + cause) << text;
    }
}

}  // namespace
}  // namespace kelm::postgres
