// SHA-256 through OpenSSL's EVP interface, hex text and constant-time
// comparison.
#include "core/hash.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kelm::core {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int len = 0;
    // EVP_Digest with SHA-256 fails only when OpenSSL cannot allocate.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Sha256Digest out{};
    unsigned int len = 0;
    // An empty key or message still needs a valid pointer.
    static const std::uint8_t kEmpty = 0;
    HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
         message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &len);
    return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(std::span<const std::uint8_t>(sha256(bytes)));
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every position up to the longer length is looked at, a missing byte
    // counting as 0, so that not even the stored secret's length shows in
    // how long a wrong guess takes.
    const std::size_t longer = std::max(a.size(), b.size());
    std::size_t differ = a.size() ^ b.size();
    for (std::size_t i = 0; i < longer; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        differ |= x ^ y;
    }
    return differ == 0;
}

}  // namespace kelm::core
