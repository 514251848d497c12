/*
 * Signs a bundle on the source and decides on the target whether a received body is accepted. Both
 * directions go through canonical_payload_bytes, so the signature covers the same text whatever
 * layout the JSON had on its way. The target looks up the configured key by source.name, checks
 * the signature with that key, and only then reads the payload as a Bundle and compares its
 * content with the hash it claims. Nothing is kept between calls.
 */
#include "release/promotion/bundle_signature.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/strict_base64.hpp"
#include "core/text.hpp"
#include "release/public_key.hpp"
#include "release/versions/version_hash.hpp"

namespace kelm::release::promotion {
namespace {

constexpr std::size_t kMiB = 1'048'576;

std::unexpected<ReceiveError> receive_refused(ReceiveErrorKind kind, std::string message) {
    return std::unexpected(ReceiveError{kind, std::move(message)});
}

}  // namespace

Result<SignedBundle> sign_promotion_bundle(const core::KeyPair& key, const Bundle& bundle) {
    auto payload = bundle_payload(bundle);
    if (!payload) return fail(std::move(payload.error()));
    // These bytes are signed, but the JSON value is what goes into the result, so the target has
    // to rebuild the same bytes from that value.
    const std::string bytes = canonical_payload_bytes(*payload);
    // The limit is tested before signing, on the same canonical size the target measures. The
    // message gives whole MiB, rounded down: 40,000,000 bytes read as 38 MiB.
    if (bytes.size() > kMaxBundleBytes)
        return fail(fmt::format("the bundle is {} MiB, more than the {} MiB limit (leave out the lookup data?)",
                                bytes.size() / kMiB, kMaxBundleBytes / kMiB));
    auto signature = core::ed25519_sign(key, bytes);
    if (!signature) return fail(std::move(signature.error()));
    return SignedBundle{.payload = std::move(*payload),
                        .signature = core::base64_encode(std::span<const std::uint8_t>(*signature)),
                        .public_key = core::base64_encode(std::span<const std::uint8_t>(key.public_key))};
}

int receive_error_status(ReceiveErrorKind kind) {
    switch (kind) {
        // The two 401 kinds and the 400 blame what was sent; trusted_key is 500 because the entry
        // that does not decode is in the receiver's own configuration.
        case ReceiveErrorKind::untrusted_source: return 401;
        case ReceiveErrorKind::bad_signature: return 401;
        case ReceiveErrorKind::bad_bundle: return 400;
        case ReceiveErrorKind::trusted_key: return 500;
    }
    // Reached only by a value outside the enumerators; it answers like trusted_key, as
    // receive_error_code does.
    return 500;
}

std::string_view receive_error_code(ReceiveErrorKind kind) {
    switch (kind) {
        case ReceiveErrorKind::untrusted_source: return "untrusted_source";
        case ReceiveErrorKind::bad_signature: return "bad_signature";
        case ReceiveErrorKind::bad_bundle: return "bad_bundle";
        case ReceiveErrorKind::trusted_key: return "trusted_key";
    }
    return "trusted_key";
}

std::expected<VerifiedBundle, ReceiveError> verify_signed_bundle(const SignedBundle& signed_bundle,
                                                                 const std::vector<TrustedSource>& trusted) {
    std::string bytes = canonical_payload_bytes(signed_bundle.payload);
    if (bytes.size() > kMaxBundleBytes)
        return receive_refused(ReceiveErrorKind::bad_bundle,
                               fmt::format("the bundle is larger than {} MiB", kMaxBundleBytes / kMiB));

    // The name is needed to choose the key, so it is picked out of the plain JSON before the
    // signature is checked. Until then it is only a claim: another name merely selects another
    // key, which the signature must then match.
    const nlohmann::json* name_value = nullptr;
    const auto& payload = signed_bundle.payload;
    if (payload.is_object()) {
        if (auto source = payload.find("source"); source != payload.end() && source->is_object()) {
            if (auto name = source->find("name"); name != source->end()) name_value = &*name;
        }
    }
    // The type test has to come before get_ref, which throws when the value is not a string.
    if (!name_value || !name_value->is_string() || name_value->get_ref<const std::string&>().empty())
        return receive_refused(ReceiveErrorKind::bad_bundle, "the payload has no source.name");
    const std::string& name = name_value->get_ref<const std::string&>();

    const auto entry =
        std::find_if(trusted.begin(), trusted.end(), [&](const TrustedSource& t) { return t.name == name; });
    if (entry == trusted.end())
        return receive_refused(ReceiveErrorKind::untrusted_source,
                               fmt::format("'{}' is not a trusted promotion source of this instance", name));

    // Decoded only for the entry in use, so a bad key in another entry does not affect this
    // sender.
    auto configured = decode_public_key(entry->public_key);
    if (!configured)
        return receive_refused(ReceiveErrorKind::trusted_key,
                               fmt::format("trusted source '{}': public_key {}", name, configured.error().message));

    // The offered key never takes part in verification. It is optional, and when present it must
    // decode to the configured key, which gives a clearer message than a failed signature would.
    if (signed_bundle.public_key) {
        auto offered = decode_public_key(*signed_bundle.public_key);
        if (!offered || *offered != *configured)
            return receive_refused(
                ReceiveErrorKind::bad_signature,
                fmt::format("the public key in the bundle is not the one configured for '{}'", name));
    }

    // Blanks around the text are dropped, but the base64 itself must be strict. The length is not
    // tested here; a signature of 63 bytes is refused by the verify call below.
    auto signature = core::decode_strict_base64(core::trim_unicode(signed_bundle.signature));
    if (!signature) return receive_refused(ReceiveErrorKind::bad_signature, "the signature is not valid base64");
    if (!core::ed25519_verify(*configured, bytes, *signature))
        return receive_refused(ReceiveErrorKind::bad_signature, "the signature does not match the payload");

    auto bundle = read_bundle(payload);
    if (!bundle)
        return receive_refused(ReceiveErrorKind::bad_bundle, "malformed bundle: " + bundle.error().with_path());

    // A valid signature proves who sent the payload, not that flow and definitions belong to the
    // version named in it, so the hash is computed again.
    if (versions::version_hash(bundle->flow, bundle->defs()) != bundle->source.hash)
        return receive_refused(ReceiveErrorKind::bad_bundle, "the content does not match source.hash");

    // source.hash does not cover the rows, so their tables are matched with the lookups here. An
    // empty list passes.
    if (bundle->lookup_data) {
        for (const LookupTableData& data : *bundle->lookup_data) {
            const bool defined = std::any_of(bundle->lookups.begin(), bundle->lookups.end(),
                                             [&](const LookupSchema& s) { return s.name == data.table; });
            if (!defined)
                return receive_refused(
                    ReceiveErrorKind::bad_bundle,
                    fmt::format("lookup data for '{}', which the bundle does not define", data.table));
        }
    }
    return VerifiedBundle{.bundle = std::move(*bundle), .canonical = std::move(bytes)};
}

}  // namespace kelm::release::promotion
