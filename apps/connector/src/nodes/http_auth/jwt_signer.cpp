#include "nodes/http_auth/jwt_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::http_auth {

struct JwtSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

JwtSigner::JwtSigner(JwtAlgorithm algorithm, std::unique_ptr<Key> key) : algorithm_(algorithm), key_(std::move(key)) {}
JwtSigner::JwtSigner(JwtSigner&&) noexcept = default;
JwtSigner& JwtSigner::operator=(JwtSigner&&) noexcept = default;
JwtSigner::~JwtSigner() = default;

namespace {

constexpr std::string_view kAlgorithmNames[] = {"PS256", "PS384", "PS512", "ES256", "ES384"};

bool is_rsa(JwtAlgorithm a) {
    return a == JwtAlgorithm::ps256 || a == JwtAlgorithm::ps384 || a == JwtAlgorithm::ps512;
}

const EVP_MD* digest_of(JwtAlgorithm a) {
    switch (a) {
        case JwtAlgorithm::ps256:
        case JwtAlgorithm::es256: return EVP_sha256();
        case JwtAlgorithm::ps384:
        case JwtAlgorithm::es384: return EVP_sha384();
        case JwtAlgorithm::ps512: return EVP_sha512();
    }
    return EVP_sha256();
}

// Length in bytes of a UTF-8 white-space character starting at `s`, or 0.
std::size_t white_space_length(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
    auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

Result<std::vector<std::uint8_t>> decode_pem_body(std::string_view body) {
    std::string compact;
    compact.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        const std::size_t ws = white_space_length(body.substr(i));
        if (ws > 0) {
            i += ws;
            continue;
        }
        compact += body[i++];
    }
    const bool standard = compact.find_first_of("-_") == std::string::npos;
    auto bytes = standard && compact.size() % 4 == 0 ? core::base64_decode(compact)
                                                     : Result<std::vector<std::uint8_t>>(fail("bad"));
    // An empty body is valid base64; the label then decides what is said.
    if (!bytes) return fail("private_key PEM body is not valid base64");
    return bytes;
}

// Modulus 2048 to 4096 bits and a public exponent of at least 65537.
bool rsa_key_usable(EVP_PKEY* pkey) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
    const int bits = EVP_PKEY_get_bits(pkey);
    if (bits < 2048 || bits > 4096) return false;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
    BIGNUM* min = BN_new();
    const bool ok = min != nullptr && BN_set_word(min, 65537) == 1 && BN_cmp(e, min) >= 0;
    BN_free(min);
    BN_free(e);
    return ok;
}

bool ec_key_usable(EVP_PKEY* pkey, JwtAlgorithm algorithm) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1) return false;
    const std::string_view name(group, len);
    return algorithm == JwtAlgorithm::es256 ? (name == "prime256v1" || name == "P-256")
                                            : (name == "secp384r1" || name == "P-384");
}

}  // namespace

std::string_view jwt_algorithm_name(JwtAlgorithm algorithm) {
    return kAlgorithmNames[static_cast<std::size_t>(algorithm)];
}

std::optional<JwtAlgorithm> parse_jwt_algorithm(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    for (std::size_t i = 0; i < std::size(kAlgorithmNames); ++i)
        if (core::eq_ignore_ascii_case(trimmed, kAlgorithmNames[i])) return static_cast<JwtAlgorithm>(i);
    return std::nullopt;
}

JwtAlgorithm jwt_algorithm_or_default(const std::optional<std::string>& setting) {
    if (!setting) return JwtAlgorithm::ps256;
    return parse_jwt_algorithm(*setting).value_or(JwtAlgorithm::ps256);
}

std::vector<std::string> split_scopes(const std::optional<std::string>& scope) {
    std::vector<std::string> out;
    if (scope) {
        std::string_view rest = *scope;
        while (true) {
            const auto cut = rest.find_first_of(" ,");
            const std::string_view piece = core::trim_unicode(rest.substr(0, cut));
            if (!piece.empty()) out.emplace_back(piece);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    if (out.empty()) out.emplace_back("rest_webservices");
    return out;
}

Result<JwtSigner> JwtSigner::from_pem(JwtAlgorithm algorithm, std::string_view pem) {
    const auto begin = pem.find("-----BEGIN ");
    if (begin == std::string_view::npos) return fail("private_key is not a PEM (no '-----BEGIN ...-----' line)");
    const std::size_t label_at = begin + 11;
    const auto label_end = pem.find("-----", label_at);
    if (label_end == std::string_view::npos) return fail("private_key PEM header is malformed");
    const std::string label(pem.substr(label_at, label_end - label_at));
    const std::size_t body_at = label_end + 5;
    const auto end = pem.find("-----END " + label + "-----", body_at);
    if (end == std::string_view::npos) return fail("private_key PEM has no matching '-----END ...-----' line");
    auto der = decode_pem_body(pem.substr(body_at, end - body_at));
    if (!der) return std::unexpected(der.error());

    const std::string name(jwt_algorithm_name(algorithm));
    const bool rsa = is_rsa(algorithm);
    std::string kind;
    EVP_PKEY* pkey = nullptr;
    const unsigned char* p = der->data();
    const long n = static_cast<long>(der->size());
    if (label == "PRIVATE KEY") {
        kind = rsa ? "RSA (PKCS#8, at least 2048 bits)"
                   : (algorithm == JwtAlgorithm::es256 ? "ECDSA P-256 (PKCS#8)" : "ECDSA P-384 (PKCS#8)");
        PKCS8_PRIV_KEY_INFO* info = n > 0 ? d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n) : nullptr;
        if (info != nullptr) {
            pkey = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
        }
    } else if (label == "RSA PRIVATE KEY") {
        if (!rsa) return fail("private_key is not a usable matching private key for " + name);
        kind = "RSA (PKCS#1, at least 2048 bits)";
        pkey = n > 0 ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n) : nullptr;
    } else if (label == "EC PRIVATE KEY" && !rsa) {
        return fail(
            "private_key is a SEC1 'EC PRIVATE KEY'; convert it to PKCS#8 (`openssl pkcs8 -topk8 -nocrypt -in "
            "ec.pem`)");
    } else if (label == "ENCRYPTED PRIVATE KEY") {
        return fail("private_key is passphrase-protected; export it unencrypted (`openssl pkcs8 -topk8 -nocrypt`)");
    } else {
        return fail("private_key PEM type '" + label + "' is not supported (use PKCS#8 'PRIVATE KEY')");
    }
    auto key = std::make_unique<Key>();
    key->pkey = pkey;
    const bool usable = pkey != nullptr && (rsa ? rsa_key_usable(pkey) : ec_key_usable(pkey, algorithm));
    if (!usable) return fail("private_key is not a usable " + kind + " private key for " + name);
    return JwtSigner(algorithm, std::move(key));
}

Result<std::string> JwtSigner::sign(std::string_view message) const {
    const bool rsa = is_rsa(algorithm_);
    const char* failure = rsa ? "RSA-PSS signing failed" : "ECDSA signing failed";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return fail(failure);
    std::string signature;
    bool ok = false;
    do {
        EVP_PKEY_CTX* pctx = nullptr;
        if (EVP_DigestSignInit(ctx, &pctx, digest_of(algorithm_), nullptr, key_->pkey) != 1) break;
        if (rsa && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest_of(algorithm_)) != 1))
            break;
        std::size_t len = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(message.data());
        if (EVP_DigestSign(ctx, nullptr, &len, data, message.size()) != 1) break;
        std::string out(len, '\0');
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, data, message.size()) != 1) break;
        out.resize(len);
        if (rsa) {
            signature = std::move(out);
            ok = true;
            break;
        }
        // JOSE wants r and s as fixed-length big-endian halves, not DER.
        const auto* der = reinterpret_cast<const unsigned char*>(out.data());
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(out.size()));
        if (sig == nullptr) break;
        const int half = algorithm_ == JwtAlgorithm::es256 ? 32 : 48;
        signature.assign(static_cast<std::size_t>(half) * 2, '\0');
        auto* dst = reinterpret_cast<unsigned char*>(signature.data());
        ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), dst, half) == half &&
             BN_bn2binpad(ECDSA_SIG_get0_s(sig), dst + half, half) == half;
        ECDSA_SIG_free(sig);
    } while (false);
    EVP_MD_CTX_free(ctx);
    if (!ok) return fail(failure);
    return signature;
}

std::string jwt_header_json(JwtAlgorithm algorithm, std::string_view key_id) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("alg");
    w.string(jwt_algorithm_name(algorithm));
    w.key("kid");
    w.string(key_id);
    w.key("typ");
    w.string("JWT");
    w.end_object();
    return out;
}

std::string jwt_claims_json(const JwtClaims& claims) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("aud");
    w.string(claims.audience);
    w.key("exp");
    w.u64(claims.issued_at + claims.lifetime_secs);
    w.key("iat");
    w.u64(claims.issued_at);
    w.key("iss");
    w.string(claims.issuer);
    w.key("scope");
    w.begin_array();
    for (const auto& scope : claims.scopes) w.string(scope);
    w.end_array();
    w.end_object();
    return out;
}

Result<std::string> build_jwt_assertion(const JwtSigner& signer, const JwtClaims& claims) {
    std::string text = core::base64url_encode(jwt_header_json(signer.algorithm(), claims.key_id)) + "." +
                       core::base64url_encode(jwt_claims_json(claims));
    auto signature = signer.sign(text);
    if (!signature) return std::unexpected(signature.error());
    text += ".";
    text += core::base64url_encode(*signature);
    return text;
}

}  // namespace kelm::pipeline::http_auth
