// The secured forms of secure conversation chunks: the security policies'
// algorithm sets, the symmetric keys derived from the two nonces, and the
// sealing (signature, padding, encryption) and opening of OpenSecureChannel
// chunks (asymmetric, with the certificates' RSA keys) and of MSG and CLO
// chunks (symmetric, with the derived keys).
//
// Opening checks the signature before anything of the body is used, and the
// padding after it; a chunk that fails either is refused as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/tcp.hpp"
#include "opcua/types.hpp"

namespace kelm::opcua {

struct SecurityPolicy {
    std::string_view uri;
    crypto::Hash symmetric_hash;  // HMAC signatures and the key derivation
    std::size_t signing_key_length;
    std::size_t encrypting_key_length;  // AES-128 or AES-256
    std::size_t nonce_length;
    crypto::RsaPadding asymmetric_padding;
    crypto::RsaSignature asymmetric_signature;
    std::string_view signature_uri;   // the algorithm of SignatureData
    std::string_view encryption_uri;  // the algorithm of an encrypted user token secret
    int min_key_bits;
    int max_key_bits;
};

// The policy of a URI; nothing for None or an unknown URI.
const SecurityPolicy* find_security_policy(std::string_view uri);

struct SymmetricKeys {
    crypto::Bytes signing;
    crypto::Bytes encrypting;
    crypto::Bytes iv;
};
// P_hash(secret, seed) cut into the signing key, the encrypting key and the IV.
SymmetricKeys derive_keys(const SecurityPolicy& policy, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> seed);

// The keys of one security token: ours (to sign and encrypt what we send)
// and the peer's (to check and decrypt what it sends).
struct TokenKeys {
    SymmetricKeys local;
    SymmetricKeys remote;
};

struct AsymmetricSecurity {
    const SecurityPolicy* policy = nullptr;
    crypto::Bytes own_certificate;
    crypto::RsaKey own_key;
    crypto::Bytes peer_certificate;
    crypto::RsaKey peer_key;
};

struct SymmetricSecurity {
    const SecurityPolicy* policy = nullptr;
    bool encrypt = false;
    // By token id: the current token, and the previous one while answers to
    // it may still arrive.
    std::map<std::uint32_t, TokenKeys> tokens;
};

// A chunk opened: its headers and its plain body (which `chunk.body` views).
struct OpenedChunk {
    SecureChunk chunk;
    crypto::Bytes plain;
};

// Splits a message into sealed OpenSecureChannel chunks (signed with our key,
// encrypted for the peer's key).
UaResult<std::vector<crypto::Bytes>> seal_asymmetric(const ChunkingParams& params, const AsymmetricSecurity& security,
                                                     std::span<const std::uint8_t> message,
                                                     std::uint32_t& next_sequence);
// Splits a message into MSG or CLO chunks signed (and encrypted) with the
// keys of `params.token_id`.
UaResult<std::vector<crypto::Bytes>> seal_symmetric(const ChunkingParams& params, const SymmetricSecurity& security,
                                                    std::span<const std::uint8_t> message,
                                                    std::uint32_t& next_sequence);

// The most key blocks an asymmetric cipher text may take: an
// OpenSecureChannel body or a password secret fits in a few, and each block
// more costs a private-key operation before anything is checked.
inline constexpr std::size_t kMaxAsymmetricBlocks = 8;

// Opens a whole OpenSecureChannel chunk: the policy must be ours, the
// receiver thumbprint our certificate's, the sender certificate the peer's;
// a cipher text past kMaxAsymmetricBlocks is refused unopened.
UaResult<OpenedChunk> open_asymmetric(std::span<const std::uint8_t> frame, const AsymmetricSecurity& security);
// Opens a whole MSG or CLO chunk with the keys of its token.
UaResult<OpenedChunk> open_symmetric(std::span<const std::uint8_t> frame, const SymmetricSecurity& security);

}  // namespace kelm::opcua
