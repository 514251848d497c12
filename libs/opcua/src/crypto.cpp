/*
 * Wraps OpenSSL for digests, HMAC and HMAC-based key derivation, AES-CBC, random bytes, and RSA
 * keys, encryption and signatures. OpenSSL contexts are created per call and released through the
 * Owned alias, while an RSA key sits behind a shared pointer that the RSA functions borrow through
 * pkey. Operations that return a Result turn an OpenSSL failure into text with openssl_error,
 * which also empties the thread's error queue. The RSA functions initialise a context first and
 * only then set its padding, because OpenSSL ties those settings to the chosen operation.
 */
#include "opcua/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace kelm::opcua::crypto {

namespace {

const EVP_MD* md_of(Hash hash) {
    return hash == Hash::sha1 ? EVP_sha1() : EVP_sha256();
}

EVP_PKEY* pkey(const RsaKey& key) {
    return static_cast<EVP_PKEY*>(key.native());
}

// One deleter with an overload per OpenSSL type lets the single Owned alias cover them all;
// holding another type in Owned needs another overload here.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(BIO* b) const { BIO_free(b); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

// Takes over the caller's reference, so the raw pointer must not be freed afterwards. The deleter
// casts back to EVP_PKEY because the pointer is stored as void; copies share one key, freed with
// the last of them.
std::shared_ptr<void> own_key(EVP_PKEY* key) {
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Call only after the encrypt or decrypt init. For OAEP the label digest and the MGF1 digest are
// set to the same hash, and both sides must agree on both or decryption fails.
bool set_padding(EVP_PKEY_CTX* ctx, RsaPadding padding) {
    switch (padding) {
        case RsaPadding::pkcs1: return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        case RsaPadding::oaep_sha1:
        case RsaPadding::oaep_sha256: {
            const EVP_MD* md = padding == RsaPadding::oaep_sha1 ? EVP_sha1() : EVP_sha256();
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
        }
    }
    return false;
}

// Needs a context already initialised for signing or verifying. Both PKCS #1 kinds share the final
// return, since their digest is chosen separately by signature_md.
bool set_signature(EVP_PKEY_CTX* ctx, RsaSignature kind) {
    if (kind == RsaSignature::pss_sha256) {
        // The salt is as long as the digest.
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) > 0;
    }
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
}

const EVP_MD* signature_md(RsaSignature kind) {
    return kind == RsaSignature::pkcs1_sha1 ? EVP_sha1() : EVP_sha256();
}

// Works on whole blocks and neither adds nor strips padding, so the result is as long as the input
// and callers handle padding themselves. The key length picks the cipher: 16 bytes for AES-128, 32
// for AES-256, anything else is an error.
Result<Bytes> aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> in) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
    if (cipher == nullptr) return std::unexpected(fmt::format("AES key of {} bytes", key.size()));
    if (iv.size() != 16) return std::unexpected(fmt::format("AES IV of {} bytes", iv.size()));
    if (in.size() % 16 != 0)
        return std::unexpected(fmt::format("AES input of {} bytes is not whole blocks", in.size()));
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return std::unexpected(openssl_error("AES setup"));
    }
    // With OpenSSL's default padding, encrypting 32 bytes would give 48, and decrypting would
    // check and strip the last block. With it off, 32 bytes in give 32 out.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(in.size() + 16);
    int written = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        return std::unexpected(openssl_error("AES"));
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace

// Reports the oldest queued error, then drops the rest so that a later failure is not blamed on a
// stale entry. Call it straight after the failing OpenSSL call.
std::string openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fmt::format("{} failed", what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fmt::format("{} failed: {}", what, text);
}

// Must agree with the digest md_of selects, because p_hash sizes its buffer from it.
std::size_t hash_size(Hash hash) {
    return hash == Hash::sha1 ? 20 : 32;
}

Bytes digest(Hash hash, std::span<const std::uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md_of(hash), nullptr);
    out.resize(size);
    return out;
}

Bytes hmac(Hash hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    HMAC(md_of(hash), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size);
    out.resize(size);
    return out;
}

// Produces whole digests until there are enough bytes, then cuts the surplus. For SHA-256 and a
// length of 80, three rounds give 96 bytes and the last 16 are dropped. A length of 0 gives an
// empty result.
Bytes p_hash(Hash hash, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length) {
    // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed) for i = 1, 2, ...
    Bytes out;
    // The last block overshoots by less than one digest, so this reservation avoids reallocation.
    out.reserve(length + hash_size(hash));
    Bytes a(seed.begin(), seed.end());
    while (out.size() < length) {
        a = hmac(hash, secret, a);
        // The seed goes onto a copy, because the next round must chain from the bare A(i).
        Bytes input = a;
        input.insert(input.end(), seed.begin(), seed.end());
        const Bytes block = hmac(hash, secret, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

Result<Bytes> aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              std::span<const std::uint8_t> plain) {
    return aes_cbc(true, key, iv, plain);
}

Result<Bytes> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              std::span<const std::uint8_t> cipher) {
    return aes_cbc(false, key, iv, cipher);
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    if (count != 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        return std::unexpected(openssl_error("random bytes"));
    }
    return out;
}

Result<RsaKey> RsaKey::generate(int bits) {
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (raw == nullptr) return std::unexpected(openssl_error("RSA key generation"));
    RsaKey key;
    key.key_ = own_key(raw);
    key.private_ = true;
    return key;
}

Result<RsaKey> RsaKey::from_pem(std::string_view pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (raw == nullptr) return std::unexpected(openssl_error("reading the private key"));
    // The key has no owner yet at this point, so the rejection path frees it by hand.
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
        EVP_PKEY_free(raw);
        return std::unexpected(std::string("the private key is not an RSA key"));
    }
    RsaKey key;
    key.key_ = own_key(raw);
    key.private_ = true;
    return key;
}

// Yields a key without setting private_, unlike generate and from_pem.
Result<RsaKey> RsaKey::from_certificate(std::span<const std::uint8_t> der) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return std::unexpected(openssl_error("reading the certificate"));
    // This returns a separate reference, which is why the certificate can be freed before the key
    // is used.
    EVP_PKEY* raw = X509_get_pubkey(cert);
    X509_free(cert);
    if (raw == nullptr) return std::unexpected(openssl_error("reading the certificate's key"));
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
        EVP_PKEY_free(raw);
        return std::unexpected(std::string("the certificate's key is not an RSA key"));
    }
    RsaKey key;
    key.key_ = own_key(raw);
    return key;
}

// Writes the key unencrypted, as no cipher or passphrase is passed. Failure gives an empty string
// rather than an error.
std::string RsaKey::private_pem() const {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey(*this), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is released on return.
    return std::string(data, static_cast<std::size_t>(size));
}

int RsaKey::bits() const {
    return key_ ? EVP_PKEY_get_bits(pkey(*this)) : 0;
}

// Largest plain text that fits one RSA block. PKCS #1 v1.5 costs 11 bytes; OAEP costs twice the
// digest plus 2, so 42 for SHA-1 and 66 for SHA-256. With a size of 256 that leaves 245, 214 or
// 190; a key too small for the padding gives 0.
std::size_t rsa_plain_block(const RsaKey& key, RsaPadding padding) {
    const std::size_t size = key.size();
    const std::size_t overhead = padding == RsaPadding::pkcs1 ? 11 : padding == RsaPadding::oaep_sha1 ? 42 : 66;
    return size > overhead ? size - overhead : 0;
}

// Splits the input into blocks and concatenates the results. With a key size of 256 and OAEP
// SHA-1, 500 bytes split into 214, 214 and 72 and become 768 bytes. Empty input gives empty
// output.
Result<Bytes> rsa_encrypt(const RsaKey& key, RsaPadding padding, std::span<const std::uint8_t> plain) {
    const std::size_t block = rsa_plain_block(key, padding);
    if (block == 0) return std::unexpected(std::string("RSA key too small"));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey(key), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_padding(ctx.get(), padding)) {
        return std::unexpected(openssl_error("RSA encryption setup"));
    }
    Bytes out;
    for (std::size_t offset = 0; offset < plain.size(); offset += block) {
        const auto part = plain.subspan(offset, std::min(block, plain.size() - offset));
        // Passed in as the room available and overwritten with the bytes written.
        std::size_t size = key.size();
        const std::size_t at = out.size();
        out.resize(at + size);
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + at, &size, part.data(), part.size()) != 1) {
            return std::unexpected(openssl_error("RSA encryption"));
        }
        out.resize(at + size);
    }
    return out;
}

// Reverses rsa_encrypt, so the padding must match. The zero check also guards the modulo against
// division by zero.
Result<Bytes> rsa_decrypt(const RsaKey& key, RsaPadding padding, std::span<const std::uint8_t> cipher) {
    const std::size_t block = key.size();
    if (block == 0 || cipher.size() % block != 0) {
        return std::unexpected(
            fmt::format("RSA cipher text of {} bytes is not whole {} byte blocks", cipher.size(), block));
    }
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey(key), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_padding(ctx.get(), padding)) {
        return std::unexpected(openssl_error("RSA decryption setup"));
    }
    Bytes out;
    for (std::size_t offset = 0; offset < cipher.size(); offset += block) {
        std::size_t size = block;
        const std::size_t at = out.size();
        out.resize(at + size);
        if (EVP_PKEY_decrypt(ctx.get(), out.data() + at, &size, cipher.data() + offset, block) != 1) {
            return std::unexpected(openssl_error("RSA decryption"));
        }
        // Plain blocks are shorter than cipher blocks, so trimming here makes the next one follow
        // without a gap.
        out.resize(at + size);
    }
    return out;
}

Result<Bytes> rsa_sign(const RsaKey& key, RsaSignature kind, std::span<const std::uint8_t> data) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // Set by the init call and owned by the digest context, so it must not be freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, signature_md(kind), nullptr, pkey(key)) != 1 ||
        !set_signature(pctx, kind)) {
        return std::unexpected(openssl_error("RSA signature setup"));
    }
    std::size_t size = key.size();
    Bytes out(size);
    if (EVP_DigestSign(ctx.get(), out.data(), &size, data.data(), data.size()) != 1) {
        return std::unexpected(openssl_error("RSA signature"));
    }
    out.resize(size);
    return out;
}

// Any failure, including a setup error, comes back as false. The error queue is cleared on both
// paths so that a rejected signature does not surface in a later openssl_error message.
bool rsa_verify(const RsaKey& key, RsaSignature kind, std::span<const std::uint8_t> data,
                std::span<const std::uint8_t> signature) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, signature_md(kind), nullptr, pkey(key)) != 1 ||
        !set_signature(pctx, kind)) {
        ERR_clear_error();
        return false;
    }
    // Only 1 means a match; a mismatch gives 0 and other errors can be negative, which a plain
    // truth test would accept.
    const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace kelm::opcua::crypto
