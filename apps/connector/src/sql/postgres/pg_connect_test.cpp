// What libpq is given for one attempt at one host: every keyword whose
// default would come from the environment or from files is explicit.
#include "sql/postgres/pg_connect.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kelm::postgres::detail {
namespace {

using M = postgres::PostgresSslMode;

std::map<std::string, std::string> as_map(const Keywords& kw) {
    return {kw.begin(), kw.end()};
}

PgConnSettings settings(std::string_view text) {
    auto s = parse_pg_conn_string(text);
    EXPECT_TRUE(s) << text;
    return *s;
}

TEST(HostTargets, PairsHostsAddressesAndPorts) {
    auto t = host_targets(settings("host=a,b hostaddr=10.0.0.1,10.0.0.2 port=1,2"));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    EXPECT_EQ((*t)[1], (PgHostTarget{"b", "10.0.0.2", 2}));
    auto one_port = host_targets(settings("host=a,b port=7"));
    ASSERT_TRUE(one_port);
    EXPECT_EQ((*one_port)[1].port, 7);
    auto no_port = host_targets(settings("hostaddr=10.0.0.9"));
    ASSERT_TRUE(no_port);
    EXPECT_EQ((*no_port)[0], (PgHostTarget{std::nullopt, "10.0.0.9", 5432}));
}

TEST(HostTargets, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid configuration: both host and hostaddr are missing"},
        {"host=a,b hostaddr=10.0.0.1",
         "invalid configuration: number of hosts (2) is different from number of hostaddrs (1)"},
        {"host=a,b,c port=1,2", "invalid configuration: invalid number of ports"},
    };
    for (const auto& [text, message] : cases) {
        auto t = host_targets(settings(text));
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().message, message);
    }
}

TEST(LibpqKeywords, EnvironmentAndFileDefaultsAreAllExplicit) {
    const PgConnSettings s = settings("host=db user=app");
    PgTlsMaterial tls;
    tls.mode = M::prefer;
    const auto kw = as_map(libpq_keywords(s, tls, {"db", std::nullopt, 5432}, TlsAttempt::tls));
    for (const char* key :
         {"host", "port", "user", "dbname", "connect_timeout", "keepalives", "keepalives_idle", "target_session_attrs",
          "channel_binding", "client_encoding", "gssencmode", "passfile", "sslmode", "sslrootcert", "sslcert", "sslkey",
          "sslcrl", "sslsni", "ssl_min_protocol_version"}) {
        ASSERT_TRUE(kw.contains(key)) << key;
        EXPECT_FALSE(kw.at(key).empty()) << key;
    }
    EXPECT_EQ(kw.at("dbname"), "app");
    EXPECT_EQ(kw.at("passfile"), kNoFilePath);
    EXPECT_EQ(kw.at("sslrootcert"), kNoFilePath);
    EXPECT_EQ(kw.at("sslmode"), "require");
    EXPECT_EQ(kw.at("gssencmode"), "disable");
    EXPECT_FALSE(kw.contains("hostaddr"));
    EXPECT_FALSE(kw.contains("password"));
}

TEST(LibpqKeywords, ModeMapping) {
    const PgConnSettings s = settings("host=db user=app password=pw tcp_user_timeout=3 keepalives_retries=4");
    struct Case {
        M mode;
        bool chain;
        bool host;
        TlsAttempt attempt;
        const char* libpq_mode;
    };
    const Case cases[] = {
        {M::disable, false, false, TlsAttempt::tls, "disable"},
        {M::prefer, false, false, TlsAttempt::tls, "require"},
        {M::prefer, true, false, TlsAttempt::tls, "verify-ca"},
        {M::prefer, true, false, TlsAttempt::plain, "disable"},
        {M::require, false, false, TlsAttempt::tls, "require"},
        {M::require, true, false, TlsAttempt::tls, "verify-ca"},
        {M::verify_ca, true, false, TlsAttempt::tls, "verify-ca"},
        {M::verify_full, true, true, TlsAttempt::tls, "verify-full"},
    };
    for (const auto& c : cases) {
        PgTlsMaterial tls;
        tls.mode = c.mode;
        tls.verify_chain = c.chain;
        tls.verify_host = c.host;
        const auto kw = as_map(libpq_keywords(s, tls, {"db", std::nullopt, 1}, c.attempt));
        EXPECT_EQ(kw.at("sslmode"), c.libpq_mode) << static_cast<int>(c.mode);
        EXPECT_EQ(kw.at("password"), "pw");
        EXPECT_EQ(kw.at("tcp_user_timeout"), "3000");
        EXPECT_EQ(kw.at("keepalives_count"), "4");
    }
}

}  // namespace
}  // namespace kelm::postgres::detail
