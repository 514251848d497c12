/*
 * Signs an envelope's payload and judges a signed envelope against a keyring. Both directions
 * first turn the payload into canonical JSON, so layout and key order do not affect the result.
 * verify_envelope returns a Trust even for unsigned files and unknown signers, leaving it to the
 * caller whether to admit them; errors are kept for unusable fields and for a known key that
 * rejects the payload.
 */
#include "packages/signature.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/strict_base64.hpp"
#include "core/text.hpp"
#include "packages/canonical_json.hpp"

namespace kelm::packages {

Result<void> sign_envelope(Envelope& envelope, const core::KeyPair& key, std::string_view key_id) {
    if (!is_valid_key_id(key_id))
        return fail(fmt::format("key id '{}' must be 1-40 characters of a-z, 0-9, '-' or '_'", key_id));
    auto signature = core::ed25519_sign(key, canonical_json(envelope.payload));
    if (!signature) return fail(std::move(signature.error()));
    // Both fields are set only after signing has succeeded, so a failure leaves the envelope as it
    // was.
    envelope.signature = core::base64_encode(std::span<const std::uint8_t>(*signature));
    envelope.key_id = std::string(key_id);
    return {};
}

std::expected<Trust, VerifyError> verify_envelope(const Envelope& envelope, const Keyring& keyring) {
    if (!envelope.signature && !envelope.key_id) return Trust{TrustKind::unsigned_file, {}};
    if (!envelope.signature || !envelope.key_id)
        return std::unexpected(
            VerifyError{VerifyFault::malformed, "`signature` and `key_id` must both be present or both absent"});
    // Decoding comes before the key lookup, so bad base64 is malformed even under an unknown key
    // id.
    auto signature = core::decode_strict_base64(core::trim_unicode(*envelope.signature));
    if (!signature) return std::unexpected(VerifyError{VerifyFault::malformed, "the signature is not valid base64"});
    const KeyringEntry* entry = keyring.find(*envelope.key_id);
    if (entry == nullptr) return Trust{TrustKind::unknown_signer, envelope.key_id};
    if (!core::ed25519_verify(entry->public_key, canonical_json(envelope.payload), *signature))
        return std::unexpected(VerifyError{
            VerifyFault::altered,
            fmt::format("the signature does not match the package contents (key '{}'): it was altered after signing",
                        *envelope.key_id)});
    // The id alone separates official from trusted here, so the keyring must resolve
    // kOfficialKeyId to the built-in key and to no other.
    return Trust{*envelope.key_id == kOfficialKeyId ? TrustKind::official : TrustKind::trusted, envelope.key_id};
}

}  // namespace kelm::packages
