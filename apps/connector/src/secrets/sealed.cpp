// Sealing and opening single values with AES-256-GCM (OpenSSL EVP).
#include "secrets/sealed.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace kelm::secrets {

namespace {

// Both lengths fix the stored layout of nonce, ciphertext, tag: a 5-byte text gives 12 + 5 + 16 =
// 33 bytes. Changing either would make existing values unreadable.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Frees the context on every way out. Creation may give null, which EVP_CIPHER_CTX_free accepts,
// so users check ctx before the first call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Only the pointer is passed on; the text need not end in a null byte, so callers give its size
// separately.
const unsigned char* uc(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues from `done`; a
        // call interrupted by a signal is simply repeated.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Sealing without a fresh nonce would break the cipher; there is
            // no safe way on.
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string SealError::message() const {
    switch (kind) {
        case Kind::NoKey:
            return "stored data is encrypted but KELM_MASTER_KEY is not set; restore the master key it was written "
                   "with";
        case Kind::WrongKey:
            return fmt::format(
                "stored data was encrypted with a different master key (key id {}); set the KELM_MASTER_KEY it was "
                "written with",
                stored_key_id);
        case Kind::Corrupt: break;
    }
    return "stored encrypted value is corrupt";
}

std::string seal_text(const Aes256Key& key, std::string_view key_id, std::string_view label,
                      std::string_view plaintext) {
    // A new nonce for each call means that sealing the same text twice gives two different
    // results.
    std::array<std::uint8_t, kNonceLen> nonce{};
    fill_random(nonce);
    return seal_text_with_nonce(key, key_id, label, plaintext, nonce);
}

std::string seal_text_with_nonce(const Aes256Key& key, std::string_view key_id, std::string_view label,
                                 std::string_view plaintext, std::span<const std::uint8_t, 12> nonce) {
    std::string blob(kNonceLen + plaintext.size() + kTagLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(nonce.begin(), nonce.end(), out);

    CipherCtx c;
    int len = 0;
    // The order matters: cipher first, then the nonce length, and only then key and nonce. The
    // label goes in with a null output, which makes it associated data: authenticated but not
    // stored. The tag can be read only after the final step.
    bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), out) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, uc(label), static_cast<int>(label.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, out + kNonceLen, &len, uc(plaintext), static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, out + kNonceLen + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out + kNonceLen + plaintext.size()) == 1;
    // AES-GCM with a valid key cannot fail short of the library breaking.
    if (!ok) std::abort();

    // The padding is dropped because opening uses the unpadded decoder. A 4-byte text makes a
    // 32-byte blob, 44 base64 characters with one "=", so 43 are kept.
    std::string payload = core::base64_encode(blob);
    while (!payload.empty() && payload.back() == '=') payload.pop_back();
    std::string sealed;
    sealed.reserve(kSealedPrefix.size() + key_id.size() + 1 + payload.size());
    sealed.append(kSealedPrefix).append(key_id).append(1, ':').append(payload);
    return sealed;
}

SealResult<std::string> open_sealed_bytes(const Aes256Key& key, std::string_view key_id, std::string_view label,
                                          std::string_view stored) {
    if (!stored.starts_with(kSealedPrefix)) return std::unexpected(SealError::corrupt());
    std::string_view rest = stored.substr(kSealedPrefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::unexpected(SealError::corrupt());
    const std::string_view stored_id = rest.substr(0, colon);
    // The id is compared before the payload is decoded, so a value from another key is reported as
    // WrongKey even if its payload is damaged too.
    if (stored_id != key_id) return std::unexpected(SealError::wrong_key(std::string(stored_id)));
    auto blob = core::base64_decode_unpadded(rest.substr(colon + 1), core::Base64Alphabet::standard);
    // Exactly 28 bytes is valid and holds an empty text; the check also keeps the subtraction
    // below from wrapping.
    if (!blob || blob->size() < kNonceLen + kTagLen) return std::unexpected(SealError::corrupt());

    const std::size_t n = blob->size() - kNonceLen - kTagLen;
    unsigned char* data = blob->data();
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx c;
    int len = 0;
    // The final step compares the tag, so it must be set before that. Until then `plain` holds
    // unverified bytes, which are dropped on failure. A different label fails here as well and is
    // reported as Corrupt.
    const bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
                    EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes().data(), data) == 1 &&
                    EVP_DecryptUpdate(c.ctx, nullptr, &len, uc(label), static_cast<int>(label.size())) == 1 &&
                    EVP_DecryptUpdate(c.ctx, out, &len, data + kNonceLen, static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, data + kNonceLen + n) == 1 &&
                    EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
    if (!ok) return std::unexpected(SealError::corrupt());
    return plain;
}

std::string plain_column_text(std::string text) {
    if (!std::string_view(text).starts_with(kSealedPrefix)) return text;
    // "enc1:abc" becomes "enc1:-:enc1:abc". A text that already carries the mark gets a second
    // one, and since open_sealed_text removes just one, it reads back as written.
    return std::string(kPlainMark) + text;
}

SealResult<std::string> open_sealed_text(const MasterKey* key, std::string_view label, std::string stored) {
    if (!std::string_view(stored).starts_with(kSealedPrefix)) return stored;
    // The mark itself begins with the sealed prefix, so it has to be tested before the key is
    // needed; otherwise marked texts would fail without a key, or as WrongKey with one.
    if (std::string_view(stored).starts_with(kPlainMark)) return stored.substr(kPlainMark.size());
    if (key == nullptr) return std::unexpected(SealError::no_key());
    auto plain = open_sealed_bytes(key->data_key, key->key_id, label, stored);
    if (!plain) return plain;
    // Sealing accepts any bytes, so valid UTF-8 is enforced here, after the tag has passed.
    if (!core::is_valid_utf8(*plain)) return std::unexpected(SealError::corrupt());
    return plain;
}

}  // namespace kelm::secrets
