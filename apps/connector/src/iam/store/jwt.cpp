// Signature checks of id_tokens on OpenSSL 3. Keys are rebuilt from their
// JWK members for each check; ES256 signatures arrive as raw r||s and are
// turned into the DER form OpenSSL verifies.
#include "iam/store/jwt.hpp"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"

namespace kelm::iam {
namespace {

// The tests and the fuzz target compare these texts literally, so a change of wording has to be
// made there too.
constexpr std::string_view kMalformed = "malformed id_token";
constexpr std::string_view kNoKey = "id_token signing key not found in the provider's JWKS";
constexpr std::string_view kBadSignature = "id_token signature is invalid";

using Bytes = std::vector<std::uint8_t>;

// The free function is a template argument, so the deleter has no state. unique_ptr doesn't call
// it for a null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The decoder takes unpadded text, so trailing '=' signs are dropped first; padded and unpadded
// segments decode alike.
std::optional<Bytes> b64url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto bytes = core::base64_decode_unpadded(text, core::Base64Alphabet::url_safe);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<nlohmann::json> b64url_json(std::string_view text) {
    auto bytes = b64url(text);
    if (!bytes) return std::nullopt;
    auto json = core::parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!json) return std::nullopt;
    return std::move(*json);
}

// Imports the public half only. The builder stays the caller's, and the parameter array built from
// it is freed on return. Null stands for any OpenSSL failure, including values that form no valid
// key.
PkeyPtr key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(raw);
}

PkeyPtr rsa_key(const Jwk& jwk) {
    if (!jwk.n || !jwk.e) return nullptr;
    auto n = b64url(*jwk.n);
    auto e = b64url(*jwk.e);
    if (!n || !e || n->empty() || e->empty()) return nullptr;
    BnPtr bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    BnPtr bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    // The builder keeps pointers to the pushed numbers until the parameters are built, so bn_n and
    // bn_e must outlive key_from_params.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return nullptr;
    PkeyPtr key = key_from_params("RSA", bld.get());
    if (!key) return nullptr;
    // Both bounds are inclusive: a 2048-bit modulus passes, a 2047-bit one gives no key.
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits < 2048 || bits > 8192) return nullptr;
    return key;
}

PkeyPtr ec_key(const Jwk& jwk) {
    if (jwk.crv != "P-256" || !jwk.x || !jwk.y) return nullptr;
    auto x = b64url(*jwk.x);
    auto y = b64url(*jwk.y);
    // Without this limit, 32 - size would wrap around below and the copy would land outside the
    // point.
    if (!x || !y || x->size() > 32 || y->size() > 32) return nullptr;
    // The uncompressed point, each coordinate left-padded to 32 bytes.
    std::array<std::uint8_t, 65> point{};
    // 0x04 marks the uncompressed form. x fills bytes 1 to 32 and y bytes 33 to 64; a 31-byte x
    // starts at byte 2 and leaves byte 1 zero.
    point[0] = 0x04;
    std::copy(x->begin(), x->end(), point.begin() + 1 + (32 - x->size()));
    std::copy(y->begin(), y->end(), point.begin() + 33 + (32 - y->size()));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // OpenSSL's name for the curve that a JWK calls P-256. The length 0 passed with it makes
    // OpenSSL measure the string itself.
    static char group[] = "prime256v1";
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    return key_from_params("EC", bld.get());
}

// r||s of 64 bytes as a DER ECDSA signature.
std::optional<Bytes> ecdsa_der(const Bytes& raw) {
    if (raw.size() != 64) return std::nullopt;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours to
    // free, and BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call only measures. The length varies because DER drops leading zero bytes and
    // adds one when the top bit is set: two 33-byte integers make 72 bytes, small values fewer.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(len));
    // i2d_ECDSA_SIG advances the pointer it is given, hence a separate variable.
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

// OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
// only exactly 1 counts as verified. For RSA keys the default padding is PKCS#1 v1.5, which RS256
// calls for.
bool verify_sha256(EVP_PKEY* key, std::string_view message, const Bytes& signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A key that can't be rebuilt counts as one that doesn't verify, so the caller goes on to the next
// candidate.
bool key_verifies(const Jwk& jwk, bool es256, std::string_view message, const Bytes& signature) {
    if (es256) {
        PkeyPtr key = ec_key(jwk);
        if (!key) return false;
        auto der = ecdsa_der(signature);
        return der && verify_sha256(key.get(), message, *der);
    }
    PkeyPtr key = rsa_key(jwk);
    return key && verify_sha256(key.get(), message, signature);
}

// False means a member of the wrong type. An absent or null member returns true and leaves out
// unset, which is why read_jwk tests kty once more.
bool read_member(const nlohmann::json& obj, const char* name, std::optional<std::string>& out) {
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// Only the member types are checked here. An EC record without coordinates is accepted and gives
// no key later, in ec_key.
std::optional<Jwk> read_jwk(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    std::optional<std::string> kty;
    Jwk jwk;
    if (!read_member(element, "kty", kty) || !kty || !read_member(element, "kid", jwk.kid) ||
        !read_member(element, "use", jwk.use) || !read_member(element, "alg", jwk.alg) ||
        !read_member(element, "n", jwk.n) || !read_member(element, "e", jwk.e) ||
        !read_member(element, "crv", jwk.crv) || !read_member(element, "x", jwk.x) || !read_member(element, "y", jwk.y))
        return std::nullopt;
    jwk.kty = std::move(*kty);
    return jwk;
}

// A document that isn't an object, or has no "keys" array, ends in the same failure as an empty
// list.
Result<std::vector<Jwk>> read_jwks(const nlohmann::json& document) {
    std::vector<Jwk> keys;
    if (document.is_object()) {
        const auto it = document.find("keys");
        if (it != document.end() && it->is_array())
            for (const auto& element : *it)
                if (auto jwk = read_jwk(element)) keys.push_back(std::move(*jwk));
    }
    if (keys.empty()) return fail("provider JWKS contains no usable keys");
    return keys;
}

Result<VerifiedToken> verify_id_token(std::string_view token, const std::vector<Jwk>& keys) {
    // For "a.b.c" first is 1 and second is 3. With no dot at all, second stays npos, because npos
    // + 1 would wrap to 0 and search from the start again. A third dot is refused as well.
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return fail(std::string(kMalformed));
    auto header = b64url_json(token.substr(0, first));
    auto claims = b64url_json(token.substr(first + 1, second - first - 1));
    if (!header || !claims) return fail(std::string(kMalformed));

    // A missing or non-text alg stays empty and is refused below with '' in the message.
    std::string alg;
    if (header->is_object())
        if (const auto it = header->find("alg"); it != header->end() && it->is_string()) alg = it->get<std::string>();
    // Settled before any key is looked at, so a token naming 'none' or HS256 never reaches a
    // signature check.
    if (alg != "RS256" && alg != "ES256")
        return fail("unsupported id_token algorithm '" + alg + "' (RS256 and ES256 only)");
    const bool es256 = alg == "ES256";
    const std::string_view kty = es256 ? "EC" : "RSA";

    std::optional<std::string> kid;
    if (header->is_object())
        if (const auto it = header->find("kid"); it != header->end() && it->is_string()) kid = it->get<std::string>();

    std::vector<const Jwk*> candidates;
    // A key without use or alg passes those filters, but a key without kid doesn't match a token
    // that names one. A token without kid keeps every key that passes the other filters.
    for (const auto& key : keys) {
        if (key.kty != kty) continue;
        if (key.use && *key.use != "sig") continue;
        if (key.alg && *key.alg != alg) continue;
        if (kid && key.kid != kid) continue;
        candidates.push_back(&key);
    }
    if (candidates.empty()) return fail(std::string(kNoKey));

    // The signature covers the two segments exactly as sent, so the original text is checked and
    // not a re-encoding. A signature that doesn't decode falls through to the invalid signature
    // error.
    const std::string_view message = token.substr(0, second);
    auto signature = b64url(token.substr(second + 1));
    if (signature)
        for (const Jwk* key : candidates)
            if (key_verifies(*key, es256, message, *signature))
                return VerifiedToken{std::move(*header), std::move(*claims)};
    return fail(std::string(kBadSignature));
}

}  // namespace kelm::iam
