/*
 * Makes Ed25519 key pairs, signs and verifies through OpenSSL's EVP interface. Each call builds
 * its own OpenSSL objects from the raw key bytes and frees them on return, so calls share no key
 * or context. Key and signing failures come back as errors, while verification turns every failure
 * into false.
 */
#include "core/ed25519.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelm::core {
namespace {

using Ed25519PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ed25519MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The pointer is null when OpenSSL refuses the key, so callers test it before use.
Ed25519PkeyPtr ed25519_private_pkey(const Ed25519Seed& seed) {
    return Ed25519PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                   &EVP_PKEY_free);
}

}  // namespace

Result<KeyPair> key_pair_from_seed(const Ed25519Seed& seed) {
    auto pkey = ed25519_private_pkey(seed);
    if (!pkey) return fail("cannot load the Ed25519 private key");
    KeyPair pair;
    pair.seed = seed;
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check.
    std::size_t length = pair.public_key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &length) != 1 ||
        length != pair.public_key.size())
        return fail("cannot derive the Ed25519 public key");
    return pair;
}

Result<KeyPair> generate_key_pair() {
    Ed25519Seed seed;
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return fail("the secure random source failed");
    return key_pair_from_seed(seed);
}

// Signs from the seed alone; the pair's public key is not read.
Result<Ed25519Signature> ed25519_sign(const KeyPair& key, std::string_view message) {
    auto pkey = ed25519_private_pkey(key.seed);
    Ed25519MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return fail("cannot load the Ed25519 private key");
    Ed25519Signature signature;
    std::size_t length = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing, and the message is
    // passed in one call because the algorithm has no streaming form here.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature.size())
        return fail("Ed25519 signing failed");
    return signature;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    Ed25519PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    Ed25519MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL may return a negative value on error, which would convert to true without the
    // comparison with 1.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace kelm::core
