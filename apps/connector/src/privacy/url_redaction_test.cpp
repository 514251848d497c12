#include "privacy/url_redaction.hpp"

#include <gtest/gtest.h>

namespace kelm::privacy {
namespace {

struct UrlCase {
    std::string_view url;
    bool mask_last;
    std::string_view expected;
};

void expect_cases(const std::vector<UrlCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(redact_url(c.url, c.mask_last), c.expected) << c.url << " mask_last=" << c.mask_last;
}

TEST(RedactUrl, UserInformation) {
    expect_cases({
        {"https://user:pw@example.com:8443/api", false, "https://***@example.com:8443/api"},
        {"https://a@b:c@host/x", false, "https://***@host/x"},
        {"https://@host", false, "https://***@host"},
        {"mqtt://user@broker:1883", false, "mqtt://***@broker:1883"},
        // An "@" after the authority is not user information.
        {"https://host/path@x?q=a@b", false, "https://host/path@x?q=a@b"},
        // The PostgreSQL reader's user information runs to the first "@".
        {"postgres://app:pa/ss@db:5432/plant", false, "postgres://***@db:5432/plant"},
        {"postgres://app:pa?ss@db/plant", false, "postgres://***@db/plant"},
        {"postgresql://app:pa#ss@db/plant", false, "postgresql://***@db/plant"},
        {"postgres://app:p@ss@db/plant", false, "postgres://***@db/plant"},
        {"postgres://app:pw@db/plant", false, "postgres://***@db/plant"},
        {"postgres://db/plant", false, "postgres://db/plant"},
        // Nor a fragment: a query value runs to the next "&".
        {"postgres://app@db/plant?password=Abc#12345", false, "postgres://***@db/plant?password=***"},
        {"postgresql://db/plant?sslmode=require&password=s3cr#et&application_name=x", false,
         "postgresql://db/plant?sslmode=require&password=***&application_name=x"},
        // The NATS client's user information runs to the last "@".
        {"nats://u:SE/CRET@h:4222", false, "nats://***@h:4222"},
        {"nats://u:SE?CRET@h:4222", false, "nats://***@h:4222"},
        {"nats://u:SE#CRET@h:4222", false, "nats://***@h:4222"},
        {"tls://x:p@q/r@h:4222", false, "tls://***@h:4222"},
        {"nats://h:4222", false, "nats://h:4222"},
        {"https://host:443", false, "https://host:443"},
        {"https://host?token=x", false, "https://host?token=***"},
    });
}

// A server list hides every entry's credentials.
TEST(RedactUrl, ServerLists) {
    expect_cases({
        {"nats://u:p@a:4222,nats://u:p@b:4222", false, "nats://***@a:4222,nats://***@b:4222"},
        {"nats://u:p@a:4222, nats://u:p@b:4222", false, "nats://***@a:4222, nats://***@b:4222"},
        {"nats://a:4222,nats://u:p@b:4222", false, "nats://a:4222,nats://***@b:4222"},
        {"nats://a:4222,nats://u:SE/CRET@b:4222", false, "nats://a:4222,nats://***@b:4222"},
        // A comma and a "/" in one password: whichever way the client reads
        // it, everything up to the last "@" may be the password.
        {"nats://svc:p,w/d@host:4222", false, "nats://***@host:4222"},
        {"nats://svc:p/w,d@host:4222", false, "nats://***@host:4222"},
        {"nats://a:4222,nats://svc:p/w,d@b:4222", false, "nats://a:4222,nats://***@b:4222"},
        // A comma inside one address is no list.
        {"https://h/x?token=a,b", false, "https://h/x?token=***"},
        // Bare "host:port" entries beside ones with a scheme.
        {"nats://a:4222,b:4222,nats://u:pw@c:4222", false, "nats://a:4222,b:4222,nats://***@c:4222"},
        // A piece with user information is masked with the one before it:
        // more hidden, never less.
        {"nats://a:4222, u:pw@b:4222", false, "nats://***@b:4222"},
        {"nats://nats-1.plant.local,nats://nats-2.plant.local", false,
         "nats://nats-1.plant.local,nats://nats-2.plant.local"},
        {"nats://a:4222,nats://user:pa,ss@b:4222", false, "nats://a:4222,nats://***@b:4222"},
        {"mqtt://a:1883,mqtt://u:p,w@b:1883", false, "mqtt://a:1883,mqtt://***@b:1883"},
        {"nats://user:p,a,ss@host:4222", false, "nats://***@host:4222"},
        {"mqtt://user:se,cr,et@broker:1883", false, "mqtt://***@broker:1883"},
        {"postgres://app:x,y,z@db/plant", false, "postgres://***@db/plant"},
        {"nats://a:4222,nats://user:p,a,ss@b:4222", false, "nats://a:4222,nats://***@b:4222"},
        {"https://h/x?ids=1,2", false, "https://h/x?ids=1,2"},
        {"https://h/x?token=a,u:pw@b", false, "https://h/x?token=***"},
        // A comma inside user information is no list: the whole of it hides.
        {"nats://user:pa,ss@host:4222", false, "nats://***@host:4222"},
        {"mqtt://user:se,cret@broker:1883", false, "mqtt://***@broker:1883"},
        {"postgres://app:pa,ss@db", false, "postgres://***@db"},
        {"nats://alice:s3cr3t,x@h:4222,nats://b:4222", false, "nats://***@h:4222,nats://b:4222"},
        // Lists read as one address (a path, query or fragment before a
        // later entry) still hide every entry's user information; the NATS
        // client's own schemes hide up to the last "@", as it reads one.
        {"nats://a:4222/,user:pw@b:4222", false, "nats://***@b:4222"},
        {"tls://a:4222?x=1, user:pw@b:4222", false, "tls://***@b:4222"},
        {"https://h/db, user:pw@a", false, "https://h/db, ***@a"},
        {"nats://u:pw1@a:4222#x,nats://u:pw2@b:4222,c:4222", false, "nats://***@b:4222,c:4222"},
        {"mqtt://u:p1@a:1883/,mqtt://u:p2@b:1883/?x=1,c:1883", false,
         "mqtt://***@a:1883/,mqtt://***@b:1883/?x=1,c:1883"},
        // A comma inside such an entry's password hides with the rest of it.
        {"nats://a:4222?x=1,nats://alice:s3cr3t,x@h:4222,c:4222", false, "nats://***@h:4222,c:4222"},
        {"tls://a:4222?x=1, user:p,w@b:4222", false, "tls://***@b:4222"},
        {"nats://a:4222/,user:p,w@b:4222", false, "nats://***@b:4222"},
        {"nats://a/,\tuser:pw@b", false, "nats://***@b"},
    });
}

TEST(RedactUrl, MarkerSegments) {
    expect_cases({
        {"https://app.example.com/api/inbound-webhooks/receive/abc", true,
         "https://app.example.com/api/inbound-webhooks/receive/***"},
        {"https://app.example.com/api/inbound-webhooks/receive/abc", false,
         "https://app.example.com/api/inbound-webhooks/receive/***"},
        {"https://h/Hooks/abc/x", false, "https://h/Hooks/***/x"},
        {"https://h/HOOK/a", false, "https://h/HOOK/***"},
        {"https://h/token/a/b", false, "https://h/token/***/b"},
        {"https://h/webhook/a", false, "https://h/webhook/***"},
        // The segment after a masked one is judged by the other rules only.
        {"https://h/hooks/token/abc", false, "https://h/hooks/***/abc"},
        {"https://h/hooks//abc", false, "https://h/hooks//abc"},
        {"https://h/hooks/***/abc", false, "https://h/hooks/***/abc"},
        {"https://h/receives/abc", false, "https://h/receives/abc"},
        {"https://h/hooks", true, "https://h/***"},
    });
}

TEST(RedactUrl, TokenLikeSegments) {
    expect_cases({
        {"https://h/a/abcdefgh1234567/v1", false, "https://h/a/abcdefgh1234567/v1"},       // 15 characters
        {"https://h/a/abcdefgh12345678/v1", false, "https://h/a/***/v1"},                  // 16, letters and digits
        {"https://h/a/abcd-efgh_1234.56~x/v1", false, "https://h/a/***/v1"},               // unreserved punctuation
        {"https://h/a/abcdefghijklmnop/v1", false, "https://h/a/abcdefghijklmnop/v1"},     // no digit
        {"https://h/a/1234567890123456/v1", false, "https://h/a/1234567890123456/v1"},     // no letter
        {"https://h/a/abcdefghijklmnopabcdefghijklmnop/v1", false, "https://h/a/***/v1"},  // 32 letters
        {"https://h/a/abcdefghijklmnopabcdefghijklmno/v1", false, "https://h/a/abcdefghijklmnopabcdefghijklmno/v1"},
        {"https://h/a/abcdefgh12345678%41/v1", false, "https://h/a/abcdefgh12345678%41/v1"},  // "%" is reserved
        {"https://h/a/abcdéfgh12345678/v1", false, "https://h/a/abcdéfgh12345678/v1"},        // not ASCII
        {"https://h/a/abcdefghijklmnopabcdéfghijklmnop/v1", false, "https://h/a/abcdefghijklmnopabcdéfghijklmnop/v1"},
    });
}

TEST(RedactUrl, LastSegmentFlag) {
    expect_cases({
        {"https://h/api/v2", true, "https://h/api/***"},
        {"https://h/api/v2", false, "https://h/api/v2"},
        {"https://h/api/v2/", true, "https://h/api/v2/"},
        {"https://h/api/v2?x=1", true, "https://h/api/***?x=1"},
        {"https://h", true, "https://h"},
        {"https://h/", true, "https://h/"},
    });
}

TEST(RedactUrl, QueryParameters) {
    expect_cases({
        {"https://h/p?api_key=abc&page=2", false, "https://h/p?api_key=***&page=2"},
        {"https://h/p?access_token=abc", false, "https://h/p?access_token=***"},
        {"https://h/p?Password=a=b&key=k&monkey=m", false, "https://h/p?Password=***&key=***&monkey=m"},
        {"https://h/p?token", false, "https://h/p?token"},
        {"https://h/p?token=", false, "https://h/p?token=***"},
        {"https://h/p?&&secret=1&", false, "https://h/p?&&secret=***&"},
        {"https://h/p?", false, "https://h/p?"},
        {"https://h/p?a=1?token=2", false, "https://h/p?a=1?token=2"},
        {"https://h/p?x=1&a%5Ftoken=2", false, "https://h/p?x=1&a%5Ftoken=***"},
        // A name percent-encoded as the client decodes it.
        {"postgres://h/db?pass%77ord=secret", false, "postgres://h/db?pass%77ord=***"},
        {"postgres://h/db?%70assword=secret&user=x", false, "postgres://h/db?%70assword=***&user=x"},
    });
}

TEST(RedactUrl, FragmentCredentials) {
    expect_cases({
        {"https://h/cb#access_token=abc&state=xyz", false, "https://h/cb#access_token=***&state=xyz"},
        {"https://h/cb?page=1#id_token=abc", false, "https://h/cb?page=1#id_token=***"},
        {"https://h/cb?page=1#top", true, "https://h/***?page=1#top"},
        {"https://h#secret=1", false, "https://h#secret=***"},
        {"https://h/app#/hooks/abc", false, "https://h/app#/hooks/***"},
        {"https://h/app#/x/abcdefgh12345678", false, "https://h/app#/x/***"},
        {"https://h/app#frag?token=1", false, "https://h/app#frag?token=***"},
        {"https://h/app#", false, "https://h/app#"},
        // The last-segment flag belongs to the path, not to the fragment.
        {"https://h/a/b#c", true, "https://h/a/***#c"},
    });
}

TEST(RedactUrl, TextsWithoutSchemeSeparatorComeBackUnchanged) {
    expect_cases({
        {"", true, ""},
        {"user:pw@host:5432", true, "user:pw@host:5432"},
        {"host:1883/hooks/abc?token=1", true, "host:1883/hooks/abc?token=1"},
        {"not a url", true, "not a url"},
        {"://", true, "://"},
        {"x://", false, "x://"},
    });
}

}  // namespace
}  // namespace kelm::privacy
