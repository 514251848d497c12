// What libpq is given for one attempt at one host: every keyword whose
// default would come from the environment or from files is explicit.
#include "sql/postgres/pg_connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host_lookup/testing/held_lookup.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>

#include "test_support/loopback_socket.hpp"

namespace kelm::postgres::detail {
namespace {

using M = postgres::PostgresSslMode;

// Sorting into a map loses the order of the keywords and keeps the first of any repeated key, so
// these tests check values, not order or repeats.
std::map<std::string, std::string> as_map(const Keywords& kw) {
    return {kw.begin(), kw.end()};
}

// The text must parse, since the result is dereferenced either way. The check is an EXPECT because
// gtest's ASSERT macros work only in functions that return void.
PgConnSettings settings(std::string_view text) {
    auto s = parse_pg_conn_string(text);
    EXPECT_TRUE(s) << text;
    return *s;
}

TEST(HostTargets, PairsHostsAddressesAndPorts) {
    auto t = host_targets(settings("host=a,b hostaddr=10.0.0.1,10.0.0.2 port=1,2"));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    // Entries pair by index: the second host goes with the second address and the second port.
    EXPECT_EQ((*t)[1], (PgHostTarget{"b", "10.0.0.2", 2}));
    auto one_port = host_targets(settings("host=a,b port=7"));
    ASSERT_TRUE(one_port);
    // A single port serves every host, so index 1 gets 7 as well.
    EXPECT_EQ((*one_port)[1].port, 7);
    auto no_port = host_targets(settings("hostaddr=10.0.0.9"));
    ASSERT_TRUE(no_port);
    // With addresses alone the host stays unset, and an empty port list gives 5432.
    EXPECT_EQ((*no_port)[0], (PgHostTarget{std::nullopt, "10.0.0.9", 5432}));
}

TEST(HostTargets, Errors) {
    // The empty text parses and fails only in host_targets. In the last row three hosts come with
    // two ports; one port or none would have been accepted, as would three.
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
    // The target carries a name and no address, which is what the checks for absent keywords below
    // rely on.
    const auto kw = as_map(libpq_keywords(s, tls, {"db", std::nullopt, 5432}, TlsAttempt::tls));
    for (const char* key :
         {"host", "port", "user", "dbname", "connect_timeout", "keepalives", "keepalives_idle", "target_session_attrs",
          "channel_binding", "client_encoding", "gssencmode", "passfile", "sslmode", "sslrootcert", "sslcert", "sslkey",
          "sslcrl", "sslsni", "ssl_min_protocol_version"}) {
        ASSERT_TRUE(kw.contains(key)) << key;
        // Being present is not enough: libpq treats an empty value as not given and goes on to its
        // own default, the environment included.
        EXPECT_FALSE(kw.at(key).empty()) << key;
    }
    EXPECT_EQ(kw.at("dbname"), "app");
    EXPECT_EQ(kw.at("passfile"), kNoFilePath);
    EXPECT_EQ(kw.at("sslrootcert"), kNoFilePath);
    // Even for `prefer` libpq is told `require`, because the fallback to plain text is decided in
    // open_connection and must not happen inside libpq.
    EXPECT_EQ(kw.at("sslmode"), "require");
    EXPECT_EQ(kw.at("gssencmode"), "disable");
    // Unset, these two are left out rather than sent empty, so it is drop_libpq_environment that
    // keeps PGHOSTADDR and PGPASSWORD from filling them.
    EXPECT_FALSE(kw.contains("hostaddr"));
    EXPECT_FALSE(kw.contains("password"));
}

// The setting is in seconds, the client's figure in milliseconds of an int.
TEST(LibpqKeywords, TcpUserTimeoutIsHeldToWhatTheClientReads) {
    // The largest int is 2147483647, so 2147483 seconds is the last value whose milliseconds fit;
    // 2147484 would need 2147484000 and is held. The two largest rows would overflow even 64 bits
    // if multiplied by 1000 first, so the limit has to be applied before the multiplication.
    const std::pair<const char*, const char*> cases[] = {
        {"3", "3000"},
        {"2147483", "2147483000"},
        {"2147484", "2147483000"},
        {"9223372036854776", "2147483000"},
        {"9223372036854775807", "2147483000"},
    };
    for (const auto& [seconds, millis] : cases) {
        SCOPED_TRACE(seconds);
        const PgConnSettings s = settings(std::string("host=db user=app tcp_user_timeout=") + seconds);
        PgTlsMaterial tls;
        tls.mode = M::disable;
        const auto kw = as_map(libpq_keywords(s, tls, {"db", std::nullopt, 1}, TlsAttempt::plain));
        EXPECT_EQ(kw.at("tcp_user_timeout"), millis);
    }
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
    // Apart from `disable`, the mode itself does not pick the word: the two verify flags do, with
    // the host flag looked at first. The first row shows that `disable` wins over a TLS attempt,
    // and the fourth that a plain attempt drops the chain check that the same settings ask for
    // under TLS.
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
        // The setting is called keepalives_retries here but goes to libpq as keepalives_count.
        EXPECT_EQ(kw.at("keepalives_count"), "4");
    }
}

// A loopback port that refuses every connection: bound, never listening.
class PgRefusingPort {
public:
    std::string port() const { return std::to_string(socket_.port()); }

private:
    kelm::test_support::LoopbackSocket socket_{{.listen = false}};
};

TEST(OpenConnection, AHostNameIsLookedUpWithinTheDeadlineAndLibpqGetsItsAddresses) {
    using namespace std::chrono_literals;
    const PgRefusingPort refusing;
    const PgConnSettings s = settings("host=db-7.invalid port=" + refusing.port() + " user=app");
    PgTlsMaterial tls;
    // With TLS off, open_connection never calls probe_tls, so each case makes one lookup and at
    // most one connection attempt.
    tls.mode = M::disable;
    // Causes are labelled with the configured name, not with the address that was looked up.
    const std::string where = "db-7.invalid:" + refusing.port() + ": ";
    const net::HostLookup unknown = [](const std::string&, const std::string&, addrinfo**) { return EAI_NONAME; };
    // The requested name is ignored and a numeric address resolved in its place, so the case needs
    // no name server.
    const net::HostLookup loopback = [](const std::string&, const std::string& port, addrinfo** found) {
        return net::system_host_lookup("127.0.0.1", port, found);
    };
    struct Case {
        const char* what;
        const net::HostLookup* lookup;  // none: one that never answers
        std::chrono::milliseconds limit;
        std::string message;
        ::testing::Matcher<std::string> cause;
    };
    const std::string untranslated = "could not translate host name \"db-7.invalid\" to address: ";
    // The title depends on whether the deadline has passed by the end, hence the limits: 50 ms is
    // sure to run out, while 60 s leaves the failures of the other two cases to be reported as
    // such. In the first case the lookup uses up the time and libpq is never started.
    const Case cases[] = {
        {"never answers", nullptr, 50ms, "postgres: timed out opening a connection",
         ::testing::Eq(where + "timed out")},
        {"unknown name", &unknown, 60s, "postgres: cannot open a connection",
         ::testing::Eq(where + untranslated + ::gai_strerror(EAI_NONAME))},
        // libpq connects to the looked-up address rather than looking the name up again.
        {"answers", &loopback, 60s, "postgres: cannot open a connection",
         ::testing::AllOf(::testing::StartsWith(where), ::testing::HasSubstr("\"127.0.0.1\""))},
    };
    for (const auto& c : cases) {
        net::testing::HeldLookup held;
        // A null entry selects the held lookup, and a new holder is made for each case.
        const net::HostLookup lookup = c.lookup != nullptr ? *c.lookup : held.lookup();
        const auto deadline = std::chrono::steady_clock::now() + c.limit;
        // The 10 s bound lies well above the 50 ms deadline, so a connect that ignores its
        // deadline fails the test instead of hanging it.
        auto opened = held.returns_within(10s, [&] { return open_connection(s, tls, deadline, lookup); });
        ASSERT_TRUE(opened) << c.what << ": the connect waited for the lookup";
        ASSERT_FALSE(*opened) << c.what;
        EXPECT_EQ(opened->error().message, c.message) << c.what;
        // One host gives exactly one cause. This must be an ASSERT, as the next line indexes the
        // list.
        ASSERT_EQ(opened->error().causes.size(), 1u) << c.what << ": " << opened->error().chain();
        EXPECT_THAT(opened->error().causes[0], c.cause) << c.what;
    }
}

// No address is given beside the name, so probe_tls uses the lookup passed in and not its
// literal-only one.
TEST(ProbeTls, ANameLookupThatNeverAnswersEndsAtTheDeadline) {
    using namespace std::chrono_literals;
    net::testing::HeldLookup held;
    const auto deadline = std::chrono::steady_clock::now() + 50ms;
    auto answer = held.returns_within(
        10s, [&] { return probe_tls({"db-7.invalid", std::nullopt, 5432}, deadline, held.lookup()); });
    ASSERT_TRUE(answer) << "the probe waited for the lookup";
    // The answer must not be `refused`, since that is the one answer on which open_connection
    // retries in plain text.
    EXPECT_EQ(*answer, TlsAnswer::unknown);
}

}  // namespace
}  // namespace kelm::postgres::detail
