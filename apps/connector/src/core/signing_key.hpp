// Ed25519 signing-key files of packages and promotions: a PKCS#8 document
// (version 1, or version 2 with the public key) holding an Ed25519 private
// key, as base64 text or raw DER.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ed25519.hpp"

namespace kelm::core {

// The pair, or "not a valid Ed25519 PKCS#8 key: {reason}".
Result<KeyPair> parse_signing_key(std::span<const std::uint8_t> bytes);
Result<KeyPair> parse_signing_key(std::string_view bytes);

// The 83-byte version-2 document (private and public key).
std::vector<std::uint8_t> pkcs8_v2_document(const KeyPair& key);
// What a signing-key file holds: the document's base64 and one line feed.
std::string signing_key_file_text(const KeyPair& key);

}  // namespace kelm::core
