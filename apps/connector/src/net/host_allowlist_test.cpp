// The outbound host allowlist: how entries are stored, which hosts they
// admit, and that a URL is judged by the host the HTTP client connects to.
#include "net/host_allowlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::net {
namespace {

using Entries = std::vector<std::string>;

TEST(HostAllowlist, StoresEntriesTrimmedWithoutWildcardsInLowerCase) {
    // Seven entries go in and four come out: the blank one and the two made only of "*." reduce to
    // nothing. The leading dot of ".c.net" and the port of "x.com:8080" stay, as the prefix loop
    // removes nothing but "*.".
    EXPECT_EQ(host_allowlist(Entries{" *.Example.COM ", "*.*.B.org", "  ", "*.", "*.*.", ".c.net", "x.com:8080"}),
              (Entries{"example.com", "b.org", ".c.net", "x.com:8080"}));
    // The last entry needs trimming at both ends: a remaining tab would hide its wildcards, and a
    // remaining newline would be stored as an entry.
    EXPECT_EQ(host_allowlist(Entries{" ", "*.", "\t*.*.\n"}), Entries{});
    EXPECT_EQ(host_allowlist_entry("*.*.ERP.example.com"), "erp.example.com");
}

TEST(HostAllowlist, AnEntryAdmitsItselfAndTheHostsBelowIt) {
    // The list is built by host_allowlist, so "*.example.com" is matched as "example.com" and the
    // rows below depend on storing and matching together.
    const Entries list = host_allowlist(Entries{"*.example.com", ".c.net", "10.0.0.1", "[::1]", "trail.org."});
    struct Case {
        const char* host;
        bool admitted;
    };
    const Case cases[] = {
        {"example.com", true},
        {"api.example.com", true},
        {"a.b.example.com", true},
        {"badexample.com", false},
        {"example.com.evil.net", false},
        {"xample.com", false},
        {"example.com.", false},  // a final dot is kept and compared as text
        {"trail.org.", true},
        {"trail.org", false},
        {".c.net", true},
        {"c.net", false},
        {"a.c.net", false},
        {"a..c.net", false},
        {"10.0.0.1", true},
        {"110.0.0.1", false},
        {"1.10.0.0.1", true},  // text rule: a name below "10.0.0.1"
        {"[::1]", true},
        {"::1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_admitted(list, c.host), c.admitted) << c.host;
    // With no entries the loop has nothing to match, so the answer is a refusal.
    EXPECT_FALSE(host_admitted(Entries{}, "example.com"));
}

TEST(CheckHttpUrl, JudgesTheHostTheClientConnectsTo) {
    const Entries list = host_allowlist(Entries{"example.com", "127.0.0.1", "[::1]", "good.com", "dot.org."});
    // Starts at the quote that closes the host, so a row has to give only the text up to the
    // host's last character.
    const std::string not_in = "' is not in the allowlist";
    struct Case {
        std::string url;
        std::string outcome;  // the URL to send, or the message
    };
    const Case cases[] = {
        {"https://api.example.com/v1?x=1", "https://api.example.com/v1?x=1"},
        {" https://example.com/ ", "https://example.com/"},
        {"HTTPS://API.EXAMPLE.COM/Orders", "https://API.EXAMPLE.COM/Orders"},
        {"http://user:pw@example.com:8443/p", "http://user:pw@example.com:8443/p"},
        {"http://example.com", "http://example.com/"},
        // Numeric and shortened IPv4 forms are the address they stand for.
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.1/a", "http://127.0.0.1/a"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[0:0::1]/", "http://[::1]/"},
        // Percent-encoding in the host is decoded before it is judged.
        {"http://ex%61mple.com/", "http://example.com/"},
        {"http://ex%2Eample.com/", "http host 'ex.ample.com" + not_in},
        // A backslash does not end the authority for this client: the text
        // before '@' is user information and good.com is where it connects.
        {"http://evil.net\\@good.com/", "http://evil.net\\@good.com/"},
        {"http://good.com\\@evil.net/", "http host 'evil.net" + not_in},
        {"http://good.com%2f@evil.net/", "http host 'evil.net" + not_in},
        {"http://example.com#@evil.net/", "http://example.com/#@evil.net/"},
        {"http://example.com.evil.net/", "http host 'example.com.evil.net" + not_in},
        {"http://notexample.com/", "http host 'notexample.com" + not_in},
        {"http://example.com./", "http host 'example.com." + not_in},
        {"http://DOT.org./", "http://DOT.org./"},
        {"http://127.0.0.2/", "http host '127.0.0.2" + not_in},
        {"http://[::2]/", "http host '[::2]" + not_in},
        // The client stops reading at a NUL byte; so does the judgement.
        {std::string("http://evil.net\0.example.com/", 29), "http host 'evil.net" + not_in},
        {"ftp://example.com/", "unsupported url scheme 'ftp'"},
        {"mailto:ops@example.com", "unsupported url scheme 'mailto'"},
        {"example.com/x", "invalid http node url 'example.com/x': relative URL without a base"},
        {"http://", "invalid http node url 'http://': empty host"},
        {"http://a b/", "invalid http node url 'http://a b/': invalid domain character"},
        {"https://example.com:99999/", "invalid http node url 'https://example.com:99999/': invalid port number"},
    };
    for (const auto& c : cases) {
        auto r = check_http_url(list, c.url);
        // One column holds either result, so a URL admitted by mistake shows up as a URL where a
        // message was expected, and the other way round.
        EXPECT_EQ(r ? r->url : r.error().message, c.outcome) << c.url;
    }
    // The table compares only the URL text; these lines look at the parsed parts. The host is
    // already the full address, without user information or port.
    auto parts = check_http_url(list, "http://u@127.1:81/");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "127.0.0.1");
    EXPECT_TRUE(parts->has_userinfo);

    // A URL host keeps its brackets, so an entry written as "::1" does not admit it. The entry has
    // to be "[::1]" here, the reverse of what check_conn_host needs.
    EXPECT_EQ(check_http_url(Entries{"::1"}, "http://[::1]/").error().message, "http host '[::1]" + not_in);
    // Two entries that reduce to nothing give the empty-list message and not the "not in the
    // allowlist" one. It names the host in lower case although the URL has "Example.com".
    EXPECT_EQ(
        check_http_url(host_allowlist(Entries{" ", "*."}), "https://Example.com/").error().message,
        "http host 'example.com' denied: the host allowlist is empty (set transform.executor.http_host_allowlist)");
}

TEST(CheckConnHost, JudgesTheBareHost) {
    // The IPv6 entry is stored without brackets because check_conn_host removes them from the host
    // before matching.
    const Entries list = host_allowlist(Entries{"*.example.com", "::1"});
    const std::string not_in = "' is not in the allowlist (transform.executor.http_host_allowlist)";
    struct Case {
        const char* host;
        std::string outcome;
    };
    // Brackets are stripped however many there are, so "[[example.com]]" passes and "[]" ends up
    // empty. Emptiness is tested after the stripping, which is why "[]" and " " share one message.
    // The rows with '/', '#', '@' or a blank all end in ".example.com": the entry alone would
    // admit them, and the character test is what refuses them.
    const Case cases[] = {
        {" [::1] ", "ok"},
        {"::1", "ok"},
        {"Files.Example.COM", "ok"},
        {"example.com", "ok"},
        {"[[example.com]]", "ok"},
        {"evil.net", "sftp host 'evil.net" + not_in},
        {"badexample.com", "sftp host 'badexample.com" + not_in},
        {"example.com.", "sftp host 'example.com." + not_in},
        {" ", "sftp host is empty"},
        {"[]", "sftp host is empty"},
        // Text a client library would cut short, connecting to what comes
        // before the part the entry matched.
        {"10.0.0.1/x.example.com", "sftp host '10.0.0.1/x.example.com' is not a host name or address"},
        {"evil.test#.example.com", "sftp host 'evil.test#.example.com' is not a host name or address"},
        {"u@evil.test/.example.com", "sftp host 'u@evil.test/.example.com' is not a host name or address"},
        {"a b.example.com", "sftp host 'a b.example.com' is not a host name or address"},
        {"under_score.example.com", "ok"},
    };
    for (const auto& c : cases) {
        auto r = check_conn_host(list, c.host, "sftp host");
        // "ok" stands for any success; the returned host text is not compared here.
        EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.host;
    }
    // The host loses its brackets but the entry keeps them, so the two differ as text and the host
    // is refused.
    EXPECT_EQ(check_conn_host(Entries{"[::1]"}, "[::1]", "imap host").error().message, "imap host '::1" + not_in);
    EXPECT_EQ(check_conn_host(Entries{}, "LocalHost", "smtp host").error().message,
              "smtp host 'localhost' denied: the host allowlist is empty (set transform.executor.http_host_allowlist)");
}

}  // namespace
}  // namespace kelm::net
