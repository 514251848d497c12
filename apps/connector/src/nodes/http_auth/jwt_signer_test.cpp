// JWT client assertions: the key reader's refusals in their order, the exact
// header and claims, and signatures that OpenSSL verifies as JOSE defines
// them (PSS salt as long as the hash, ECDSA as fixed-length r||s).
#include "nodes/http_auth/jwt_signer.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "nodes/http_auth/http_auth_test_support.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using testing_support::ec_key;
using testing_support::key_to_pem;
using testing_support::PemForm;
using testing_support::rsa_key;

struct Keys {
    EVP_PKEY* rsa2048 = rsa_key(2048);
    EVP_PKEY* p256 = ec_key("P-256");
    EVP_PKEY* p384 = ec_key("P-384");
    ~Keys() {
        EVP_PKEY_free(rsa2048);
        EVP_PKEY_free(p256);
        EVP_PKEY_free(p384);
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

std::string decode_b64url(std::string_view text) {
    auto bytes = core::base64_decode_unpadded(text, core::Base64Alphabet::url_safe);
    EXPECT_TRUE(bytes) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Verifies a JOSE signature with the public half of `key`.
bool jose_verify(EVP_PKEY* key, JwtAlgorithm algorithm, std::string_view message, std::string_view signature) {
    const EVP_MD* md = algorithm == JwtAlgorithm::ps384 || algorithm == JwtAlgorithm::es384 ? EVP_sha384()
                       : algorithm == JwtAlgorithm::ps512                                   ? EVP_sha512()
                                                                                            : EVP_sha256();
    std::string der(signature);
    const bool ec = algorithm == JwtAlgorithm::es256 || algorithm == JwtAlgorithm::es384;
    if (ec) {
        const std::size_t half = signature.size() / 2;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        ECDSA_SIG_set0(sig, BN_bin2bn(raw, static_cast<int>(half), nullptr),
                       BN_bin2bn(raw + half, static_cast<int>(half), nullptr));
        unsigned char* out = nullptr;
        const int n = i2d_ECDSA_SIG(sig, &out);
        der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
        OPENSSL_free(out);
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
    if (!ec) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        // A digest-length salt is demanded, not merely allowed.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    }
    const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
}

TEST(JwtAlgorithmSetting, NamesAreTrimmedAndCaseFree) {
    EXPECT_EQ(parse_jwt_algorithm(" es384 "), JwtAlgorithm::es384);
    EXPECT_EQ(parse_jwt_algorithm("ps512"), JwtAlgorithm::ps512);
    EXPECT_EQ(parse_jwt_algorithm(""), std::nullopt);
    EXPECT_EQ(parse_jwt_algorithm("RS256"), std::nullopt);
    EXPECT_EQ(jwt_algorithm_or_default(std::nullopt), JwtAlgorithm::ps256);
    EXPECT_EQ(jwt_algorithm_or_default(std::string("HS256")), JwtAlgorithm::ps256);
}

TEST(SplitScopes, BlanksAndCommasSeparateAndNothingLeftMeansTheDefault) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_scopes(std::string("a, b,,c")), (V{"a", "b", "c"}));
    EXPECT_EQ(split_scopes(std::string("a,  c")), (V{"a", "c"}));
    EXPECT_EQ(split_scopes(std::string(" , ,")), (V{"rest_webservices"}));
    EXPECT_EQ(split_scopes(std::nullopt), (V{"rest_webservices"}));
}

TEST(JwtAssertion, GoldenHeaderAndClaims) {
    EXPECT_EQ(jwt_header_json(JwtAlgorithm::es256, "k-1"), R"({"alg":"ES256","kid":"k-1","typ":"JWT"})");
    const JwtClaims claims{.key_id = "k-1",
                           .issuer = "client-1",
                           .audience = "https://acct.example/token",
                           .scopes = {"a", "b", "c"},
                           .issued_at = 1700000000,
                           .lifetime_secs = 300};
    EXPECT_EQ(
        jwt_claims_json(claims),
        R"({"aud":"https://acct.example/token","exp":1700000300,"iat":1700000000,"iss":"client-1","scope":["a","b","c"]})");

    auto signer = JwtSigner::from_pem(JwtAlgorithm::es256, key_to_pem(keys().p256, PemForm::pkcs8));
    ASSERT_TRUE(signer) << signer.error().message;
    const auto assertion = build_jwt_assertion(*signer, claims);
    ASSERT_TRUE(assertion) << assertion.error().message;
    const std::string prefix =
        "eyJhbGciOiJFUzI1NiIsImtpZCI6ImstMSIsInR5cCI6IkpXVCJ9."
        "eyJhdWQiOiJodHRwczovL2FjY3QuZXhhbXBsZS90b2tlbiIsImV4cCI6MTcwMDAwMDMwMCwiaWF0IjoxNzAwMDAwMDAwLCJpc3MiOiJjbGll"
        "bnQtMSIsInNjb3BlIjpbImEiLCJiIiwiYyJdfQ.";
    ASSERT_TRUE(assertion->starts_with(prefix)) << *assertion;
    const std::string signature = decode_b64url(std::string_view(*assertion).substr(prefix.size()));
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(jose_verify(keys().p256, JwtAlgorithm::es256, std::string_view(prefix).substr(0, prefix.size() - 1),
                            signature));
}

TEST(JwtSigner, EveryAlgorithmSignsWhatOpenSslVerifies) {
    struct Case {
        JwtAlgorithm algorithm;
        EVP_PKEY* key;
        PemForm form;
        std::size_t signature_bytes;
    };
    const Case cases[] = {
        {JwtAlgorithm::ps256, keys().rsa2048, PemForm::pkcs8, 256},
        {JwtAlgorithm::ps384, keys().rsa2048, PemForm::traditional, 256},
        {JwtAlgorithm::ps512, keys().rsa2048, PemForm::pkcs8, 256},
        {JwtAlgorithm::es256, keys().p256, PemForm::pkcs8, 64},
        {JwtAlgorithm::es384, keys().p384, PemForm::pkcs8, 96},
    };
    for (const auto& c : cases) {
        const std::string name(jwt_algorithm_name(c.algorithm));
        auto signer = JwtSigner::from_pem(c.algorithm, key_to_pem(c.key, c.form));
        ASSERT_TRUE(signer) << name << ": " << signer.error().message;
        for (int i = 0; i < 3; ++i) {  // r or s with leading zero bytes must still fill their half
            const auto signature = signer->sign("header.claims");
            ASSERT_TRUE(signature) << name;
            EXPECT_EQ(signature->size(), c.signature_bytes) << name;
            EXPECT_TRUE(jose_verify(c.key, c.algorithm, "header.claims", *signature)) << name;
        }
    }
}

TEST(JwtSigner, PemReadingTolerance) {
    std::string pem = key_to_pem(keys().p256, PemForm::pkcs8);
    // Windows line ends and blanks inside the body, and a comment line before.
    std::string mangled = "comment line\r\n";
    for (const char c : pem) {
        if (c == '\n') {
            mangled += " \r\n";
        } else {
            mangled += c;
        }
    }
    EXPECT_TRUE(JwtSigner::from_pem(JwtAlgorithm::es256, mangled));
}

TEST(JwtSigner, RefusalsAndTheirMessages) {
    const std::string rsa8 = key_to_pem(keys().rsa2048, PemForm::pkcs8);
    const std::string rsa1 = key_to_pem(keys().rsa2048, PemForm::traditional);
    const std::string p384 = key_to_pem(keys().p384, PemForm::pkcs8);
    const std::string sec1 = key_to_pem(keys().p256, PemForm::traditional);
    EVP_PKEY* small = rsa_key(1024);
    EVP_PKEY* low_exponent = rsa_key(2048, 3);
    const std::string small_pem = key_to_pem(small, PemForm::traditional);
    const std::string low_exponent_pem = key_to_pem(low_exponent, PemForm::pkcs8);
    EVP_PKEY_free(small);
    EVP_PKEY_free(low_exponent);
    std::string end_mismatch = rsa8;
    end_mismatch.replace(end_mismatch.find("-----END PRIVATE KEY-----"), 25, "-----END RSA PRIVATE KEY-----");
    std::string bad_body = rsa8;
    bad_body.insert(bad_body.find('\n') + 1, "*");

    struct Case {
        std::string name;
        JwtAlgorithm algorithm;
        std::string pem;
        std::string message;
    };
    const Case cases[] = {
        {"no begin", JwtAlgorithm::ps256, "just text", "private_key is not a PEM (no '-----BEGIN ...-----' line)"},
        {"unclosed header", JwtAlgorithm::ps256, "-----BEGIN PRIVATE KEY", "private_key PEM header is malformed"},
        {"end of another label", JwtAlgorithm::ps256, end_mismatch,
         "private_key PEM has no matching '-----END ...-----' line"},
        {"bad base64", JwtAlgorithm::ps256, bad_body, "private_key PEM body is not valid base64"},
        {"PKCS#1 for ECDSA", JwtAlgorithm::es256, rsa1, "private_key is not a usable matching private key for ES256"},
        {"SEC1 for ECDSA", JwtAlgorithm::es384, sec1,
         "private_key is a SEC1 'EC PRIVATE KEY'; convert it to PKCS#8 (`openssl pkcs8 -topk8 -nocrypt -in ec.pem`)"},
        {"SEC1 for RSA", JwtAlgorithm::ps256, sec1,
         "private_key PEM type 'EC PRIVATE KEY' is not supported (use PKCS#8 'PRIVATE KEY')"},
        {"encrypted", JwtAlgorithm::ps256,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "private_key is passphrase-protected; export it unencrypted (`openssl pkcs8 -topk8 -nocrypt`)"},
        // An empty body reads as base64; its label decides.
        {"empty encrypted", JwtAlgorithm::ps256,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\n-----END ENCRYPTED PRIVATE KEY-----",
         "private_key is passphrase-protected; export it unencrypted (`openssl pkcs8 -topk8 -nocrypt`)"},
        {"empty certificate", JwtAlgorithm::ps256, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----",
         "private_key PEM type 'CERTIFICATE' is not supported (use PKCS#8 'PRIVATE KEY')"},
        {"empty PKCS#8", JwtAlgorithm::ps256, "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----",
         "private_key is not a usable RSA (PKCS#8, at least 2048 bits) private key for PS256"},
        {"empty PKCS#1", JwtAlgorithm::ps256, "-----BEGIN RSA PRIVATE KEY-----\n\n-----END RSA PRIVATE KEY-----",
         "private_key is not a usable RSA (PKCS#1, at least 2048 bits) private key for PS256"},
        {"certificate first", JwtAlgorithm::ps256,
         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + rsa8,
         "private_key PEM type 'CERTIFICATE' is not supported (use PKCS#8 'PRIVATE KEY')"},
        {"P-384 key for ES256", JwtAlgorithm::es256, p384,
         "private_key is not a usable ECDSA P-256 (PKCS#8) private key for ES256"},
        {"RSA key for ES384", JwtAlgorithm::es384, rsa8,
         "private_key is not a usable ECDSA P-384 (PKCS#8) private key for ES384"},
        {"EC key for PS256", JwtAlgorithm::ps256, p384,
         "private_key is not a usable RSA (PKCS#8, at least 2048 bits) private key for PS256"},
        {"1024-bit RSA", JwtAlgorithm::ps384, small_pem,
         "private_key is not a usable RSA (PKCS#1, at least 2048 bits) private key for PS384"},
        {"exponent 3", JwtAlgorithm::ps256, low_exponent_pem,
         "private_key is not a usable RSA (PKCS#8, at least 2048 bits) private key for PS256"},
    };
    for (const auto& c : cases) {
        const auto signer = JwtSigner::from_pem(c.algorithm, c.pem);
        ASSERT_FALSE(signer) << c.name;
        EXPECT_EQ(signer.error().message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
