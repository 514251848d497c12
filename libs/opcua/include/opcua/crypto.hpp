// The cryptographic primitives of the OPC UA security policies, on OpenSSL:
// HMAC, the P_SHA key derivation, AES-CBC without padding (the secure
// channel pads itself), RSA encryption (PKCS#1 v1.5, OAEP with SHA-1 or
// SHA-256) and RSA signatures (PKCS#1 v1.5 with SHA-1 or SHA-256, PSS with
// SHA-256). Failures return an error text; nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelm::opcua::crypto {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

enum class Hash { sha1, sha256 };
enum class RsaPadding { pkcs1, oaep_sha1, oaep_sha256 };
enum class RsaSignature { pkcs1_sha1, pkcs1_sha256, pss_sha256 };

std::size_t hash_size(Hash hash);
Bytes digest(Hash hash, std::span<const std::uint8_t> data);
Bytes hmac(Hash hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// P_hash(secret, seed) of TLS, cut to `length` bytes.
Bytes p_hash(Hash hash, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length);

// AES in CBC mode with a 16 or 32 byte key; the input must be a whole number
// of 16-byte blocks.
Result<Bytes> aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              std::span<const std::uint8_t> plain);
Result<Bytes> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              std::span<const std::uint8_t> cipher);

Result<Bytes> random_bytes(std::size_t count);

// An RSA key: public only (from a certificate) or with its private half.
class RsaKey {
public:
    static Result<RsaKey> generate(int bits);
    static Result<RsaKey> from_pem(std::string_view pem);
    // The public key of a DER certificate.
    static Result<RsaKey> from_certificate(std::span<const std::uint8_t> der);

    std::string private_pem() const;
    int bits() const;
    std::size_t size() const { return static_cast<std::size_t>(bits() + 7) / 8; }
    bool has_private() const { return private_; }
    void* native() const { return key_.get(); }

private:
    std::shared_ptr<void> key_;
    bool private_ = false;
};

// Bytes of plain text one RSA block carries with this padding.
std::size_t rsa_plain_block(const RsaKey& key, RsaPadding padding);
// Encrypts block by block; the output is a whole number of key-size blocks.
Result<Bytes> rsa_encrypt(const RsaKey& key, RsaPadding padding, std::span<const std::uint8_t> plain);
Result<Bytes> rsa_decrypt(const RsaKey& key, RsaPadding padding, std::span<const std::uint8_t> cipher);
Result<Bytes> rsa_sign(const RsaKey& key, RsaSignature kind, std::span<const std::uint8_t> data);
bool rsa_verify(const RsaKey& key, RsaSignature kind, std::span<const std::uint8_t> data,
                std::span<const std::uint8_t> signature);

// The latest OpenSSL error as text, the queue emptied.
std::string openssl_error(std::string_view what);

}  // namespace kelm::opcua::crypto
