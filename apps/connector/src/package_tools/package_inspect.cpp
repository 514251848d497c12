/*
 * Checks a package envelope and describes what installing it would do, without changing anything.
 * inspect_bundle turns the envelope into an Inspection: trust first, then payload, then digest.
 * inspect_package_task builds on it, looks up an installed package of the same name, compares
 * versions and signers, and runs the content check for an install or an upgrade. Failures travel
 * back as a PackageError through std::unexpected, and success ends in a JSON answer.
 */
#include "package_tools/package_inspect.hpp"

#include <fmt/format.h>

#include "package_tools/package_checks.hpp"
#include "package_tools/package_content_check.hpp"
#include "packages/canonical_json.hpp"
#include "packages/keyring.hpp"
#include "packages/signature.hpp"

namespace kelm::package_tools {

using packages::PackageError;
using packages::Trust;
using packages::TrustKind;

PackageResult<Inspection> inspect_bundle(const packages::Envelope& envelope, const release::PackagesConfig& settings,
                                         const packages::Semver& running, const packages::PublisherKey& builtin) {
    // Anew each time: a publisher removed from the settings is no longer
    // trusted by the next inspection.
    const auto keyring = packages::Keyring::from_config(settings.trusted_publishers, builtin);
    // The signature is checked before the payload is read, so contents are parsed and validated
    // only after verification and the trust policy have let the envelope through.
    auto trust = packages::verify_envelope(envelope, keyring);
    if (!trust) {
        // A malformed envelope is told apart from a signature that does not hold, so the caller
        // gets a different kind of error for each.
        if (trust.error().fault == packages::VerifyFault::malformed)
            return std::unexpected(PackageError::malformed(std::move(trust.error().message)));
        return std::unexpected(PackageError::bad_signature(std::move(trust.error().message)));
    }
    // Verification can succeed with a trust result the settings do not accept, so the policy has
    // its own refusal; what it returns otherwise is the list of warnings for the answer.
    auto warnings = packages::apply_trust_policy(*trust, settings.allow_unsigned);
    if (!warnings) return std::unexpected(std::move(warnings.error()));
    auto payload = packages::Payload::from_envelope(envelope);
    if (!payload) return std::unexpected(PackageError::malformed(payload.error().message));
    if (auto refused = validate_package(*payload, running)) return std::unexpected(std::move(*refused));
    // The digest is taken from the envelope's payload, not from the parsed one, so moving the
    // latter into the result does not affect it.
    return Inspection{.trust = std::move(*trust),
                      .payload = std::move(*payload),
                      .envelope = envelope,
                      .sha256 = packages::canonical_sha256_hex(envelope.payload),
                      .warnings = std::move(*warnings)};
}

std::optional<PackageError> check_same_signer(const packages::Record& installed, const Trust& offered) {
    const auto held = Trust::from_record(installed);
    // No signer is held to when the record yields no trust or one of another kind; such a package
    // may be replaced whatever the offered signature.
    if (!held || (held->kind != TrustKind::official && held->kind != TrustKind::trusted)) return std::nullopt;
    // Relies on Trust::from_record giving a key id for both of these kinds.
    const std::string& key = *held->key_id;
    const bool verified = offered.kind == TrustKind::official || offered.kind == TrustKind::trusted;
    // Both halves are needed. With "k1" installed, a verified "k1" passes, while a verified "k2"
    // and an unverified file that merely names "k1" are refused.
    if (verified && offered.key_id == key) return std::nullopt;
    std::string what;
    if (!offered.key_id)
        what = "unsigned";
    else if (*offered.key_id == key)
        // Nobody checked this signature: the key id alone is a label anyone
        // can write.
        what = fmt::format("signed with '{}', which this instance no longer trusts", key);
    else
        what = fmt::format("signed with '{}'", *offered.key_id);
    return PackageError::conflict({fmt::format(
        "the installed version is signed with key '{}'; this one is {}: a package is only upgraded by its own "
        "publisher",
        key, what)});
}

namespace {

// With 1.2.0 installed, 1.3.0 is "upgrade", 1.2.0 is "same" and 1.1.9 is "older". A version that
// does not parse also gives "older", so it is never taken for an upgrade.
std::string_view install_mode(std::string_view installed_version, std::string_view offered_version) {
    const auto installed = packages::parse_semver(installed_version);
    const auto offered = packages::parse_semver(offered_version);
    if (!installed || !offered) return "older";
    if (*offered == *installed) return "same";
    return packages::Semver::cmp(*offered, *installed) > 0 ? "upgrade" : "older";
}

}  // namespace

PackageResult<nlohmann::json> inspect_package_task(const packages::Envelope& envelope,
                                                   const packages::PackageContext& context,
                                                   const PackageTargets& targets,
                                                   const packages::PublisherKey& builtin) {
    auto inspected = inspect_bundle(envelope, context.settings, context.running, builtin);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    const auto installed = targets.index->get(inspected->payload.manifest.name);
    std::string_view mode = "install";
    // Stays JSON null in the answer when no package of this name is installed.
    nlohmann::json installed_version = nullptr;
    if (!installed) {
        if (auto refused = check_package_bundle(inspected->payload, nullptr, context.deployed_flow.get(), targets))
            return std::unexpected(std::move(*refused));
    } else {
        installed_version = installed->record.manifest.version;
        mode = install_mode(installed->record.manifest.version, inspected->payload.manifest.version);
        // Runs whatever the mode, so a file from another signer is refused even when its version
        // is the same or older.
        if (auto refused = check_same_signer(installed->record, inspected->trust))
            return std::unexpected(std::move(*refused));
        // For "same" and "older" the content check is skipped and the answer still has "ok" true;
        // callers have to read "mode" to tell whether the file would upgrade anything.
        if (mode == "upgrade") {
            if (auto refused =
                    check_package_bundle(inspected->payload, installed.get(), context.deployed_flow.get(), targets))
                return std::unexpected(std::move(*refused));
        }
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["ok"] = true;
    answer["mode"] = mode;
    answer["installed_version"] = std::move(installed_version);
    answer["manifest"] = packages::package_manifest_to_json(inspected->payload.manifest);
    answer["trust"] = inspected->trust.word();
    // Both branches are wrapped as JSON because the conditional needs one common type; a missing
    // key id becomes null.
    answer["key_id"] = inspected->trust.key_id ? nlohmann::json(*inspected->trust.key_id) : nlohmann::json(nullptr);
    answer["sha256"] = inspected->sha256;
    answer["warnings"] = inspected->warnings;
    answer["contents"] = packages::content_counts(inspected->payload.contents);
    return answer;
}

}  // namespace kelm::package_tools
