// Merging the TLS settings of the section and the URL, and the messages of
// the merge.
#include "sql/postgres/pg_url_params.hpp"

#include <gtest/gtest.h>

namespace kelm::postgres {
namespace {

using postgres::PostgresConfig;
using M = postgres::PostgresSslMode;

// The other fields keep their defaults, so a test shows only what it changes.
PostgresConfig config_with_url(std::string url) {
    PostgresConfig c;
    c.url = std::move(url);
    return c;
}

TEST(PercentDecodeParam, DecodesHexPairsAndKeepsTheRest) {
    EXPECT_EQ(percent_decode_param("a%2Fb%20c"), "a/b c");
    EXPECT_EQ(percent_decode_param("100%"), "100%");
    // Neither escape is complete: "zz" are not hex digits and "%4" has only one, so the text stays
    // as it is.
    EXPECT_EQ(percent_decode_param("%zz%4"), "%zz%4");
    // The single byte FF is not valid UTF-8 and becomes U+FFFD, whose own encoding is EF BF BD.
    EXPECT_EQ(percent_decode_param("%ff"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_param("%C3%A9"), "\xC3\xA9");
}

TEST(PostgresUrlError, Prefixes) {
    EXPECT_EQ(postgres_url_error("x").message, "postgres.url: x");
}

// passed_on is the expected conn_string, what remains of the URL after the TLS settings are taken
// out.
struct MergeCase {
    std::string url;
    M mode;
    std::string passed_on;
};

TEST(MergeTlsSettings, UrlParametersAreTakenOut) {
    // Where prefer is expected, no sslmode was recognised and the section's default stands. The
    // repeated sslmode shows that the last one wins, and the case with stray "&" that empty pieces
    // vanish while the order of the others is kept.
    const MergeCase cases[] = {
        {"postgres://db/plant?sslmode=verify_full&application_name=edge", M::verify_full,
         "postgres://db/plant?application_name=edge"},
        {"postgres://db/plant?sslmode=require&sslmode=disable", M::disable, "postgres://db/plant"},
        {"postgres://db/plant?sslmode=verify-ca&sslrootcert=%2Fca.pem&sslcert=c&sslkey=k", M::verify_ca,
         "postgres://db/plant"},
        {"postgresql://db/plant?&&a=1&&b=2&", M::prefer, "postgresql://db/plant?a=1&b=2"},
        {"postgres://db/plant", M::prefer, "postgres://db/plant"},
        {"  postgres://db/plant?x  \n", M::prefer, "postgres://db/plant?x"},
        // Names are compared undecoded: this one is left for the reader.
        {"postgres://db/p?ssl%6dode=disable", M::prefer, "postgres://db/p?ssl%6dode=disable"},
        {"host=db user=app", M::prefer, "host=db user=app"},
        {"", M::prefer, ""},
    };
    for (const auto& c : cases) {
        auto r = merge_tls_settings(config_with_url(c.url));
        // The failure message is read only when the assertion fails, which is when r holds an
        // error.
        ASSERT_TRUE(r) << c.url << ": " << r.error().message;
        EXPECT_EQ(r->sslmode, c.mode) << c.url;
        EXPECT_EQ(r->conn_string, c.passed_on) << c.url;
    }
}

TEST(MergeTlsSettings, UrlFilesReplaceTheSectionsEvenWhenEmpty) {
    // The URL sets all three files. "sslcert=" is present but empty, so it replaces /section.crt
    // and still counts as the partner of sslkey; otherwise the pair check would fail this merge.
    PostgresConfig c = config_with_url("postgres://db/p?sslrootcert=%2Fa%20b.pem&sslcert=&sslkey=key.pem");
    c.ca_cert = "/section-ca.pem";
    c.client_cert = "/section.crt";
    auto r = merge_tls_settings(c);
    ASSERT_TRUE(r);
    // Shows that file values are decoded: %2F becomes the slash and %20 the space.
    EXPECT_EQ(r->ca_cert, "/a b.pem");
    EXPECT_EQ(r->client_cert, "");
    EXPECT_EQ(r->client_key, "key.pem");
}

TEST(MergeTlsSettings, EmptySectionPathsCountAsAbsent) {
    // With no query in the URL, nothing can replace the section's values. The empty paths are
    // dropped before the pair check, so they do not count as a certificate with a key.
    PostgresConfig c = config_with_url("postgres://db/p");
    c.ca_cert = "";
    c.client_cert = "";
    c.client_key = "";
    auto r = merge_tls_settings(c);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ca_cert);
    EXPECT_FALSE(r->client_cert);
}

TEST(MergeTlsSettings, Failures) {
    const std::string kv_sslmode =
        "postgres.url: `sslmode` in a key=value connection string is not supported; use a postgres:// URL or the "
        "`sslmode` config field";
    const std::string pair = "postgres: client_cert and client_key must be set together (mutual TLS)";
    struct Case {
        PostgresConfig config;
        std::string message;
    };
    // The empty key is dropped, which leaves the certificate alone. The mode is disable to show
    // that the pair rule applies even where no file would be read.
    PostgresConfig cert_only = config_with_url("postgres://db/p");
    cert_only.client_cert = "c.pem";
    cert_only.client_key = "";
    cert_only.sslmode = M::disable;
    // The opposite half: a key from the URL with no certificate in either place.
    PostgresConfig key_from_url = config_with_url("postgres://db/p?sslkey=k.pem");
    // The second case has the letters only inside a password and is refused all the same. The bare
    // "sslmode" gives an empty word, hence the empty backquotes in its message.
    const Case cases[] = {
        {config_with_url("host=db user=app sslmode=require"), kv_sslmode},
        {config_with_url("host=db password=mysslmodepw"), kv_sslmode},
        {config_with_url("postgres://db/plant?sslmode=Require"),
         "postgres.url: invalid sslmode `Require` (expected disable, prefer, require, verify-ca or verify-full)"},
        {config_with_url("postgres://db/plant?sslmode"),
         "postgres.url: invalid sslmode `` (expected disable, prefer, require, verify-ca or verify-full)"},
        {cert_only, pair},
        {key_from_url, pair},
    };
    for (const auto& c : cases) {
        auto r = merge_tls_settings(c.config);
        // Stops the test on an unexpected success, because the next line may read the error only
        // when there is one.
        ASSERT_FALSE(r) << c.config.url;
        EXPECT_EQ(r.error().message, c.message) << c.config.url;
    }
}

}  // namespace
}  // namespace kelm::postgres
