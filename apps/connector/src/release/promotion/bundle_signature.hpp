// Signing a promotion bundle with the instance's Ed25519 key, and the
// target's check of a received one against the keys its configuration
// trusts, in a fixed order whose first failure decides the answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "release/promotion/bundle.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::release::promotion {

// Pure Ed25519 over the canonical bytes of the bundle's payload. Fails with
// "the bundle is {size} MiB, more than the 32 MiB limit (leave out the lookup
// data?)" past kMaxBundleBytes.
Result<SignedBundle> sign_promotion_bundle(const core::KeyPair& key, const Bundle& bundle);

enum class ReceiveErrorKind : std::uint8_t { untrusted_source, bad_signature, bad_bundle, trusted_key };

// The HTTP status and the reply's `code` the receiving route answers a kind
// with.
int receive_error_status(ReceiveErrorKind kind);
std::string_view receive_error_code(ReceiveErrorKind kind);

struct ReceiveError {
    ReceiveErrorKind kind;
    std::string message;
};

struct VerifiedBundle {
    Bundle bundle;
    // The canonical bytes the signature was checked over.
    std::string canonical;
};

// Nothing is changed; the source name is matched byte for byte.
std::expected<VerifiedBundle, ReceiveError> verify_signed_bundle(const SignedBundle& signed_bundle,
                                                                 const std::vector<TrustedSource>& trusted);

}  // namespace kelm::release::promotion
