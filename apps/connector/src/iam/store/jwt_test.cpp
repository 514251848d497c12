/*
 * Signs tokens with freshly generated RSA and P-256 keys, publishes the public halves as Jwk
 * records and checks what verification accepts and which message each refusal gives. The helpers
 * build a token in the order it is checked: encode header and claims, sign that text, append the
 * signature. The claim, role and key set tests use plain JSON and need no keys. Message texts are
 * compared in full.
 */
#include "iam/store/jwt.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "core/base64.hpp"

namespace kelm::iam {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Encodes without padding, the usual form of JWT segments; the padding test calls the encoder
// directly instead.
std::string b64(const Bytes& bytes) {
    return core::base64url_encode(std::span<const std::uint8_t>(bytes));
}
std::string b64(std::string_view text) {
    return core::base64url_encode(text);
}

// With bn null, OpenSSL allocates the number and the caller frees it. The bytes are big-endian
// with no leading zeros.
Bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Bytes sign_sha256(EVP_PKEY* key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    std::size_t len = 0;
    auto data = reinterpret_cast<const unsigned char*>(message.data());
    // With a null buffer this only reports the largest possible size. An ECDSA signature in DER
    // may turn out shorter, so the vector is cut to the written length afterwards.
    EVP_DigestSign(ctx, nullptr, &len, data, message.size());
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data, message.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// A DER ECDSA signature as the fixed 64-byte r||s of JWS.
Bytes raw_ecdsa(const Bytes& der) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes out(64);
    // Each half is padded to 32 bytes. Without that, a shorter r would leave its bytes at the
    // wrong end of its half.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

struct RsaKey {
    // The key size travels through a variadic call that reads a size_t, so the cast is needed; a
    // plain int would have the wrong type.
    Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))};
    // use and alg stay unset, so those filters don't exclude the key unless a test sets them.
    Jwk jwk(std::optional<std::string> kid) const {
        Jwk j;
        j.kty = "RSA";
        j.kid = std::move(kid);
        j.n = b64(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
        j.e = b64(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E));
        return j;
    }
};

struct EcKey {
    Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    // The coordinates of the public point, 32 bytes each.
    std::pair<Bytes, Bytes> xy() const {
        // Byte 0 holds the point form, bytes 1 to 32 hold x and bytes 33 to 64 hold y.
        Bytes point(65);
        std::size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len),
                  1);
        return {Bytes(point.begin() + 1, point.begin() + 33), Bytes(point.begin() + 33, point.end())};
    }
    Jwk jwk(std::optional<std::string> kid) const {
        auto [x, y] = xy();
        Jwk j;
        j.kty = "EC";
        j.kid = std::move(kid);
        j.crv = "P-256";
        j.x = b64(x);
        j.y = b64(y);
        return j;
    }
};

// The result is both the first two segments of a token and the exact text that gets signed.
std::string compact(const nlohmann::json& header, const nlohmann::json& claims) {
    return b64(header.dump()) + "." + b64(claims.dump());
}

// Signs with RSA whatever the header names, which lets a test put an RSA signature under an ES256
// header.
std::string rs256(const RsaKey& k, const nlohmann::json& header, const nlohmann::json& claims) {
    const std::string signing = compact(header, claims);
    return signing + "." + b64(sign_sha256(k.key.get(), signing));
}

// OpenSSL signs in DER, while a token carries raw r||s, hence the conversion.
std::string es256(const EcKey& k, const nlohmann::json& header, const nlohmann::json& claims) {
    const std::string signing = compact(header, claims);
    return signing + "." + b64(raw_ecdsa(sign_sha256(k.key.get(), signing)));
}

// An exp of 2000 is long past, which doesn't matter here: verify_id_token leaves the claims'
// values to verify_id_token_claims.
const nlohmann::json kClaims = {{"iss", "https://idp"}, {"sub", "u1"}, {"aud", "app"}, {"exp", 2000}};

// The keys are generated once for the suite, as RSA generation is slow. Tests share them and must
// not change them; a test that needs a special key makes its own.
class JwtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa_a = new RsaKey();
        rsa_b = new RsaKey();
        ec = new EcKey();
    }
    static void TearDownTestSuite() {
        delete rsa_a;
        delete rsa_b;
        delete ec;
    }
    static RsaKey* rsa_a;
    static RsaKey* rsa_b;
    static EcKey* ec;
};
RsaKey* JwtTest::rsa_a = nullptr;
RsaKey* JwtTest::rsa_b = nullptr;
EcKey* JwtTest::ec = nullptr;

// Both keys sit in one set, so each token also has to pick the key of its own type and kid.
TEST_F(JwtTest, GoodRs256AndEs256TokensVerify) {
    const std::vector<Jwk> keys = {rsa_a->jwk("r1"), ec->jwk("e1")};
    auto rs = verify_id_token(rs256(*rsa_a, {{"alg", "RS256"}, {"kid", "r1"}}, kClaims), keys);
    ASSERT_TRUE(rs) << rs.error().message;
    EXPECT_EQ(rs->claims["sub"], "u1");
    EXPECT_EQ(rs->header["kid"], "r1");
    auto es = verify_id_token(es256(*ec, {{"alg", "ES256"}, {"kid", "e1"}}, kClaims), keys);
    ASSERT_TRUE(es) << es.error().message;
    EXPECT_EQ(es->claims["aud"], "app");
}

TEST_F(JwtTest, RefusedTokens) {
    const std::vector<Jwk> keys = {rsa_a->jwk("r1"), ec->jwk("e1")};
    const std::string good = rs256(*rsa_a, {{"alg", "RS256"}, {"kid", "r1"}}, kClaims);
    const std::string payload = b64(kClaims.dump());
    std::string tampered = good;
    // The fifth character from the end is changed, not the last. A 256-byte signature encodes to
    // 342 characters, and only two bits of the last one carry data, so a change there might not
    // alter the signature bytes.
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    // A genuine signature moved onto other claims: it decodes well but doesn't cover this text.
    const std::string other_payload =
        compact({{"alg", "RS256"}, {"kid", "r1"}}, {{"sub", "evil"}}) + "." + good.substr(good.rfind('.') + 1);
    struct Case {
        std::string name;
        std::string token;
        std::string message;
    };
    // The HS256, RS512, missing alg and non-JSON rows carry a dummy signature that is never
    // reached, because the header or payload is refused first. In the last row the kid finds the
    // EC key, and the 256-byte RSA signature fails the 64-byte length check.
    const Case cases[] = {
        {"none", b64(R"({"alg":"none"})") + "." + payload + ".",
         "unsupported id_token algorithm 'none' (RS256 and ES256 only)"},
        {"HS256", compact({{"alg", "HS256"}}, kClaims) + ".c2ln",
         "unsupported id_token algorithm 'HS256' (RS256 and ES256 only)"},
        {"RS512", compact({{"alg", "RS512"}, {"kid", "r1"}}, kClaims) + ".c2ln",
         "unsupported id_token algorithm 'RS512' (RS256 and ES256 only)"},
        {"no alg", compact({{"kid", "r1"}}, kClaims) + ".c2ln",
         "unsupported id_token algorithm '' (RS256 and ES256 only)"},
        {"four segments", good + ".x", "malformed id_token"},
        {"two segments", compact({{"alg", "RS256"}}, kClaims), "malformed id_token"},
        {"payload not JSON", b64(R"({"alg":"RS256"})") + "." + b64("not json") + ".c2ln", "malformed id_token"},
        {"wrong kid", rs256(*rsa_a, {{"alg", "RS256"}, {"kid", "r9"}}, kClaims),
         "id_token signing key not found in the provider's JWKS"},
        {"bad signature", tampered, "id_token signature is invalid"},
        {"signature of another payload", other_payload, "id_token signature is invalid"},
        {"RS256 signature on an ES256 header", rs256(*rsa_a, {{"alg", "ES256"}, {"kid", "e1"}}, kClaims),
         "id_token signature is invalid"},
    };
    // ASSERT_FALSE stops the test before error() is read from a token that verified.
    for (const auto& c : cases) {
        auto verified = verify_id_token(c.token, keys);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message, c.message) << c.name;
    }
}

TEST_F(JwtTest, PaddedSegmentsAreAccepted) {
    // The signature covers the segments as sent, padding included.
    const std::vector<Jwk> keys = {rsa_a->jwk(std::nullopt)};
    // The last argument asks for padding. This header is 15 bytes, a multiple of three, and so
    // gets none; the 55 bytes of claims get two '=' signs.
    const std::string header = core::base64url_encode(std::string_view(R"({"alg":"RS256"})"), true);
    const std::string payload = core::base64url_encode(std::string_view(kClaims.dump()), true);
    // Guards the test itself: if neither segment ended in '=', it would pass without covering
    // padding.
    ASSERT_TRUE(header.ends_with("=") || payload.ends_with("="));
    const std::string signing = header + "." + payload;
    const std::string token =
        signing + "." +
        core::base64url_encode(std::span<const std::uint8_t>(sign_sha256(rsa_a->key.get(), signing)), true);
    auto verified = verify_id_token(token, keys);
    ASSERT_TRUE(verified) << verified.error().message;
}

TEST_F(JwtTest, TokenWithoutKidTriesEveryCandidateInOrder) {
    // Both unfit keys hold the right modulus, so only use and alg can exclude them.
    Jwk enc = rsa_a->jwk(std::nullopt);
    enc.use = "enc";
    Jwk rs384 = rsa_a->jwk(std::nullopt);
    rs384.alg = "RS384";
    const std::string token = rs256(*rsa_a, {{"alg", "RS256"}}, kClaims);
    // The token names no kid, so the kids of the keys don't matter. The first key fails the
    // signature check and the loop has to go on to the second.
    EXPECT_TRUE(verify_id_token(token, {rsa_b->jwk("b"), rsa_a->jwk("a")}));
    auto only_unfit = verify_id_token(token, {enc, rs384});
    ASSERT_FALSE(only_unfit);
    EXPECT_EQ(only_unfit.error().message, "id_token signing key not found in the provider's JWKS");
}

TEST_F(JwtTest, EcCoordinatesArePaddedButNeverLongerThan32Bytes) {
    // A key whose x starts with a zero byte, written as 31 bytes as some
    // providers do.
    EcKey short_x;
    // About one key in 256 has an x that starts with zero, so 5000 tries all but surely find one.
    // The assertion after the loop catches the rare miss.
    for (int i = 0; i < 5000 && short_x.xy().first[0] != 0; ++i) short_x = EcKey();
    ASSERT_EQ(short_x.xy().first[0], 0) << "no key with a leading zero byte found";
    auto [x, y] = short_x.xy();
    Jwk jwk = short_x.jwk("s");
    // Dropping the zero byte leaves 31 bytes, which ec_key must pad back to the same point.
    jwk.x = b64(Bytes(x.begin() + 1, x.end()));
    const std::string token = es256(short_x, {{"alg", "ES256"}, {"kid", "s"}}, kClaims);
    EXPECT_TRUE(verify_id_token(token, {jwk}));

    // The same number written in 33 bytes: the value is unchanged, so the refusal comes from the
    // length limit alone.
    Bytes long_x = x;
    long_x.insert(long_x.begin(), 0);
    jwk.x = b64(long_x);
    EXPECT_FALSE(verify_id_token(token, {jwk}));
    // A good x is put back so that the curve name is the only reason left to refuse.
    jwk.x = b64(x);
    jwk.crv = "P-384";
    EXPECT_FALSE(verify_id_token(token, {jwk}));
}

// The four elements are a non-object, one without kty, one with a numeric n and a usable one. The
// last shows that a null member reads as absent, that unknown members are ignored and that missing
// coordinates don't matter at this stage.
TEST(JwksTest, UnusableElementsAreSkipped) {
    const auto doc = nlohmann::json::parse(R"({"keys": [
        42, {"kid": "no kty"}, {"kty": "RSA", "n": 7}, {"kty": "EC", "kid": "k", "use": null, "extra": 1}]})");
    auto keys = read_jwks(doc);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].kid, "k");
    EXPECT_FALSE((*keys)[0].use);
    auto none = read_jwks(nlohmann::json::parse(R"({"keys": [1]})"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "provider JWKS contains no usable keys");
}

TEST(IdTokenClaimsTest, ChecksInOrder) {
    const std::int64_t now = 1000;
    // merge_patch removes a member whose patch value is null, which is how the "no exp" case drops
    // it; an empty patch keeps the good claims. The base issuer ends in a slash, so the accepted
    // rows also cover the slash rule.
    auto with = [](nlohmann::json patch) {
        nlohmann::json c = {{"iss", "https://idp/"}, {"sub", "u1"}, {"aud", "app"}, {"exp", 2000}, {"nonce", "n1"}};
        c.merge_patch(patch);
        return c;
    };
    struct Case {
        std::string name;
        nlohmann::json claims;
        std::string message;  // empty: accepted
    };
    // Rows differ from the good claims in the one point they test, so the message shows which
    // check fired. The INT64_MIN row holds because nbf is compared with now + 60; subtracting from
    // nbf instead would overflow. An array in place of claims has no members, so its issuer reads
    // as empty.
    const Case cases[] = {
        {"good", with(nlohmann::json::object()), ""},
        {"wrong issuer", with({{"iss", "https://other//"}}),
         "id_token issuer 'https://other' is not the configured issuer"},
        {"wrong audience", with({{"aud", "else"}}), "id_token audience does not include this client"},
        {"empty aud array", with({{"aud", nlohmann::json::array()}}), "id_token audience does not include this client"},
        {"aud array of two needs azp", with({{"aud", {"app", "x"}}}), "id_token audience does not include this client"},
        {"aud array of two with azp", with({{"aud", {"app", "x"}}, {"azp", "app"}}), ""},
        {"aud array of one", with({{"aud", {"app"}}}), ""},
        {"no exp", with({{"exp", nullptr}}), "id_token has no exp"},
        {"fractional exp", with({{"exp", 2000.5}}), "id_token has no exp"},
        {"expired at now - 60", with({{"exp", now - 60}}), "id_token is expired"},
        {"exp now - 59", with({{"exp", now - 59}}), ""},
        {"nbf now + 61", with({{"nbf", now + 61}}), "id_token is not valid yet"},
        {"nbf now + 60", with({{"nbf", now + 60}}), ""},
        {"nbf far in the past", with({{"nbf", INT64_MIN}}), ""},
        {"replayed nonce", with({{"nonce", "n0"}}), "id_token nonce does not match this login"},
        {"no subject", with({{"sub", ""}}), "id_token has no subject"},
        {"claims not an object", nlohmann::json::array({"https://idp"}),
         "id_token issuer '' is not the configured issuer"},
    };
    for (const auto& c : cases) {
        auto checked = verify_id_token_claims(c.claims, "https://idp", "app", std::string("n1"), now);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, c.message) << c.name;
        }
    }
    // The refresh passes no nonce: a token without one is accepted.
    EXPECT_TRUE(verify_id_token_claims(with({{"nonce", nullptr}}), "https://idp", "app", std::nullopt, now));
}

TEST(IdTokenClaimsTest, RoleAndMfa) {
    iam::OidcConfig oidc;
    oidc.role_claim = "realm_access.roles";
    // " Admin " has to parse despite its spaces and capital, while "king" is a mapping that names
    // no role.
    oidc.role_map = {{"reader", "viewer"}, {"boss", " Admin "}, {"odd", "king"}};
    const auto claims = nlohmann::json::parse(R"({"realm_access": {"roles": ["reader", 3, "boss"]}, "amr": "MFA"})");
    // reader maps to viewer and boss to admin; the number between them is skipped and the higher
    // role wins.
    EXPECT_EQ(role_from_claims(oidc, claims), Role::Admin);
    EXPECT_EQ(role_from_claims(oidc, nlohmann::json::parse(R"({"realm_access": {"roles": ["odd"]}})")), std::nullopt);
    // From here on a default is set. The string in place of an object ends the path walk, so the
    // default applies. The mapped viewer further down is returned although the default operator
    // differs, since a mapped role comes first.
    oidc.default_role = "operator";
    EXPECT_EQ(role_from_claims(oidc, nlohmann::json::parse(R"({"realm_access": "x"})")), Role::Operator);
    // A member whose name is the whole dotted text wins over the path.
    EXPECT_EQ(role_from_claims(oidc, nlohmann::json::parse(R"({"realm_access.roles": "reader"})")), Role::Viewer);

    // mfa_values is left as the config sets it, so these checks rely on its default containing
    // "mfa" in some letter case. The claim may be a single string or an array with non-text items;
    // an object yields no texts and so no match.
    EXPECT_TRUE(amr_has_mfa(oidc, claims));
    EXPECT_TRUE(amr_has_mfa(oidc, nlohmann::json::parse(R"({"amr": ["pwd", 1, "Mfa"]})")));
    EXPECT_FALSE(amr_has_mfa(oidc, nlohmann::json::parse(R"({"amr": ["pwd"]})")));
    EXPECT_FALSE(amr_has_mfa(oidc, nlohmann::json::parse(R"({"amr": {"mfa": true}})")));
}

}  // namespace
}  // namespace kelm::iam
