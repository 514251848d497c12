// Signing and verifying package files: Ed25519 over the canonical bytes of
// the payload value, the signature in padded standard base64, the key id
// beside it (not covered by the signature).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "packages/keyring.hpp"
#include "packages/package_file.hpp"
#include "packages/trust.hpp"

namespace kelm::packages {

// Sets `signature` and `key_id`, replacing earlier ones; the payload is
// not touched. Fails with the key-id message.
Result<void> sign_envelope(Envelope& envelope, const core::KeyPair& key, std::string_view key_id);

// Malformed: the signature fields cannot be used. Altered: a known key
// rejects the payload. Callers answer the two differently.
enum class VerifyFault : std::uint8_t { malformed, altered };
struct VerifyError {
    VerifyFault fault;
    std::string message;
};

std::expected<Trust, VerifyError> verify_envelope(const Envelope& envelope, const Keyring& keyring);

}  // namespace kelm::packages
