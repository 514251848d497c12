// Signed requests byte for byte: the OAuth 1.0a header and the DOKU signature
// against values computed independently, and the small helpers they use.
#include <gtest/gtest.h>

#include <set>

#include "nodes/http_auth/applied_auth.hpp"
#include "nodes/http_auth/doku_signature.hpp"
#include "nodes/http_auth/oauth1.hpp"
#include "nodes/http_auth/request_url.hpp"

namespace kelm::pipeline::http_auth {
namespace {

// Fixed credentials, timestamp and nonce make the signature depend only on method and URL, so the
// expected values can be literals. The fields are views, so the arguments must outlive the
// returned struct.
Oauth1Params oauth1_params(std::string_view method, std::string_view url) {
    return Oauth1Params{.realm = "123456_SB1",
                        .consumer_key = "ck",
                        .consumer_secret = "cs",
                        .token_id = "tid",
                        .token_secret = "ts",
                        .method = method,
                        .url = url,
                        .timestamp = "1700000000",
                        .nonce = "0123456789abcdef0123456789abcdef"};
}

// Also covers the lower-case "get", which is signed as GET, and the trailing "&&", whose empty
// pieces add no parameter. The path keeps its %20, which becomes %2520 once the base URL is
// encoded as a whole.
TEST(Oauth1TbaHeader, GoldenHeaderSignsTheSortedDecodedQueryAndTheDefaultPortlessBaseUrl) {
    // Query b=2&a=1&a=0 sorts to a=0&a=1&b=2; x+y is signed as x%20y and x%2By
    // stays x%2By; the explicit default port and the query leave the base URL.
    const auto header =
        oauth1_tba_header(oauth1_params("get", "https://Example.COM:443/rest/a%20b?b=2&a=1&a=0&q=x+y&r=x%2By&&"));
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(*header,
              "OAuth realm=\"123456_SB1\", oauth_consumer_key=\"ck\", "
              "oauth_nonce=\"0123456789abcdef0123456789abcdef\", oauth_signature_method=\"HMAC-SHA256\", "
              "oauth_timestamp=\"1700000000\", oauth_token=\"tid\", oauth_version=\"1.0\", "
              "oauth_signature=\"Dffp7eyMFp7RyFW1jckt4%2B4165Bs%2BvekgotvAUEYO8Y%3D\"");
}

// The signing key here is "c%20s&": the consumer secret is encoded first, and the separator
// remains although nothing follows it. Port 8080 is not the default for http, so it belongs to the
// signed base URL.
TEST(Oauth1TbaHeader, NonDefaultPortIsSignedAndAnEmptyTokenSecretKeepsTheAmpersand) {
    auto params = oauth1_params("POST", "http://h.example:8080/x");
    params.consumer_secret = "c s";
    params.token_secret = "";
    const auto header = oauth1_tba_header(params);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_TRUE(header->ends_with("oauth_signature=\"Q9LXRbpMfbPJUsZPKRTNvT4KlpZBehaWkVlRjimH6qM%3D\"")) << *header;
}

TEST(Oauth1TbaHeader, BytesTheClientSendsUnescapedAreSignedAsTheServerReadsThem) {
    // Query values are decoded before signing, so | and %7C sign alike; the
    // path is signed as sent, its own escapes kept and none added.
    struct Case {
        std::string_view method;
        std::string_view url;
        std::string_view signature;
    };
    const Case cases[] = {
        {"GET", "https://erp.example.com/search?q=a|b", "P%2BDRKSsbHRO4EncKbhTm0knUN%2FNX00EXVLO6LltzYi4%3D"},
        {"GET", "https://erp.example.com/search?q=a%7Cb", "P%2BDRKSsbHRO4EncKbhTm0knUN%2FNX00EXVLO6LltzYi4%3D"},
        {"POST", "https://erp.example.com/app/{id}/a|b%7Cc?f=[1]^{\"x\"}&d=100%",
         "vUihJNUaFonTNvH36px6sRDPsuTD2GzLLBnP3Yy%2BUbk%3D"},
    };
    // The first two cases share one expected signature, which proves that | and %7C in a query are
    // equivalent. The last URL ends in a lone %, which must not make the header fail.
    for (const auto& c : cases) {
        const auto header = oauth1_tba_header(oauth1_params(c.method, c.url));
        ASSERT_TRUE(header) << c.url << ": " << header.error().message;
        EXPECT_TRUE(header->ends_with("oauth_signature=\"" + std::string(c.signature) + "\""))
            << c.url << ": " << *header;
    }
}

// Only the double quote, line feed and carriage return are refused. A space and single quotes are
// accepted and must appear in the header exactly as given, since the realm is not percent-encoded.
TEST(Oauth1TbaHeader, RealmRules) {
    struct Case {
        std::string_view realm;
        bool accepted;
    };
    for (const Case c : {Case{"acct 'x'", true}, Case{"a\"b", false}, Case{"a\nb", false}, Case{"a\rb", false}}) {
        auto params = oauth1_params("GET", "https://h.example/");
        params.realm = c.realm;
        const auto header = oauth1_tba_header(params);
        if (c.accepted) {
            ASSERT_TRUE(header) << c.realm;
            EXPECT_TRUE(header->starts_with("OAuth realm=\"" + std::string(c.realm) + "\", ")) << *header;
        } else {
            ASSERT_FALSE(header) << c.realm;
            EXPECT_EQ(header.error().message, "auth (oauth1_tba): realm must not contain quotes or line breaks");
        }
    }
}

// A space becomes %20 and not a plus sign, and a two-byte UTF-8 character becomes two escapes,
// because encoding works on bytes and not on characters.
TEST(Oauth1TbaHeader, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(oauth_percent_encode("aZ09-._~ +/=\xC3\xA9"), "aZ09-._~%20%2B%2F%3D%C3%A9");
}

// Checks the text to sign before the signature made from it, so a failure shows which of the two
// steps changed. The signature is plain base64 after its prefix; unlike the OAuth one, its `/` and
// `=` are not percent-encoded.
TEST(DokuSignature, GoldenTextAndSignatureWithAndWithoutBody) {
    const std::string with_body =
        doku_string_to_sign("MCH-0001-1", "2d6bd3a5-51d5-4c0a-9e4f-0b1e0a3f7c11", "2026-11-03T02:47:11Z",
                            "/orders/v1/status/INV%2F1", std::string_view(R"({"order":{"amount":10000}})"));
    EXPECT_EQ(with_body,
              "Client-Id:MCH-0001-1\nRequest-Id:2d6bd3a5-51d5-4c0a-9e4f-0b1e0a3f7c11\n"
              "Request-Timestamp:2026-11-03T02:47:11Z\nRequest-Target:/orders/v1/status/INV%2F1\n"
              "Digest:+SlYgGoBI3qNtbtd2mRDJUgYSwWFZfTA44htNq7XdEA=");
    EXPECT_EQ(doku_signature("SK-abcdef", with_body), "HMACSHA256=KWbSxC7bH0QACZvk7Wjtqth/KJTIkQwo1/oteIYoHGQ=");

    // Without a body there is no Digest line, and the text ends right after the target with no
    // trailing newline; an extra newline would change the signature.
    const std::string without = doku_string_to_sign("MCH-0001-1", "2d6bd3a5-51d5-4c0a-9e4f-0b1e0a3f7c11",
                                                    "2026-11-03T02:47:11Z", "/checkout/v1/payment", std::nullopt);
    EXPECT_TRUE(without.ends_with("Request-Target:/checkout/v1/payment"));
    EXPECT_EQ(doku_signature("SK-abcdef", without), "HMACSHA256=2jsiDdOwY6xOaNyPmeBcSaIj9QWwPcoD8yXZxcKgyHU=");
}

// At this level an empty body is still a body: an empty view yields a Digest line over zero bytes,
// whereas std::nullopt leaves the line out. Callers choose between the two by what they pass.
TEST(DokuSignature, DigestLineForOneByteAndForAnEmptyInboundBody) {
    EXPECT_TRUE(doku_string_to_sign("c", "r", "t", "/", std::string_view("x"))
                    .ends_with("\nDigest:LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE="));
    EXPECT_TRUE(doku_string_to_sign("c", "r", "t", "/", std::string_view())
                    .ends_with("\nDigest:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
}

// doku_headers, unlike doku_string_to_sign, treats an empty string body as no body, so the second
// case expects no Digest line. Query and fragment stay out of the target, a URL without a path
// signs "/", and the escape %2F is kept undecoded.
TEST(DokuSignature, OutboundHeadersSignThePathOnlyAndAnEmptyBodyAsNone) {
    struct Case {
        std::string url;
        std::optional<std::string> body;
        std::string text;
    };
    const std::string head = "Client-Id:cid\nRequest-Id:rid\nRequest-Timestamp:2026-11-03T02:47:11Z\n";
    const Case cases[] = {
        {"https://api.example/checkout/v1/payment?x=1#f", std::nullopt, head + "Request-Target:/checkout/v1/payment"},
        {"https://api.example/checkout/v1/payment?y=2", std::string(), head + "Request-Target:/checkout/v1/payment"},
        {"https://api.example", std::nullopt, head + "Request-Target:/"},
        {"https://api.example/a%2Fb", std::string("x"),
         head + "Request-Target:/a%2Fb\nDigest:LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE="},
        // Bytes the client sends unescaped: the target is the path as sent.
        {"https://api.example/search?q=a|b", std::nullopt, head + "Request-Target:/search"},
        {"https://api.example/orders/{id}|x%7Cy?f=[1]^\"z\"", std::nullopt,
         head + "Request-Target:/orders/{id}|x%7Cy"},
    };
    for (const auto& c : cases) {
        const auto headers = doku_headers("cid", "secret-key", "rid", "2026-11-03T02:47:11Z", c.url, c.body);
        ASSERT_TRUE(headers) << c.url;
        // The size is asserted first because the checks below index the headers by position, which
        // also fixes their order.
        ASSERT_EQ(headers->size(), 4u);
        EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"Client-Id", "cid"}));
        EXPECT_EQ((*headers)[1].first, "Request-Id");
        EXPECT_EQ((*headers)[2], (std::pair<std::string, std::string>{"Request-Timestamp", "2026-11-03T02:47:11Z"}));
        // The expected signature is recomputed from the hand-written text, so a mismatch means
        // that doku_headers signed a different text.
        EXPECT_EQ((*headers)[3],
                  (std::pair<std::string, std::string>{"Signature", doku_signature("secret-key", c.text)}))
            << c.url;
    }
}

TEST(RequestIds, UuidV4SetsVersionAndVariantAndTimestampHasItsShape) {
    // All-ones and all-zero input show that only the fixed bits are forced. Byte 6 turns from FF
    // into 4F and from 00 into 40 for version 4; byte 8 turns into BF and 80 for the variant.
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(uuid_v4_string(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_v4_string({}), "00000000-0000-4000-8000-000000000000");
    // Equal draws would collapse into one set entry. Two random 16-byte strings match with a
    // chance of 1 in 2^128, so the test does not fail by accident in practice.
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) seen.insert(system_random_bytes(16));
    EXPECT_EQ(seen.size(), 2u);
    const std::string now = utc_timestamp_text();
    // Twenty characters is the length of a form like 2026-11-03T02:47:11Z, without fractions of a
    // second. The assertion stops the test before the index checks could read past a shorter
    // string.
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[19], 'Z');
}

// The limit matches render_login_template, which records only values of four bytes or more: "abc"
// stays visible while "abcd" is masked at each occurrence.
TEST(MaskValue, MasksSecretsOfFourBytesOrMoreEverywhere) {
    EXPECT_EQ(mask_value("abc said abc", {"abc"}), "abc said abc");
    EXPECT_EQ(mask_value("abcd said abcd!", {"abcd"}), "*** said ***!");
    // One secret is a prefix of the other. Replacing "s3cr3t" first would leave "***-value"
    // behind, so the longer one has to be masked before it.
    EXPECT_EQ(mask_value("token s3cr3t-value and s3cr3t", {"s3cr3t-value", "s3cr3t"}), "token *** and ***");
    EXPECT_EQ(mask_value("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
