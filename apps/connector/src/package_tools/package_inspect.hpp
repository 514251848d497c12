// Inspection of a package file before anything changes: its signature and
// trust, its contents, and what installing it would do here. Install and
// upgrade run the same steps again under the package operation lock.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package_tools/package_targets.hpp"
#include "packages/keyring.hpp"
#include "packages/package_context.hpp"
#include "packages/package_error.hpp"
#include "packages/package_file.hpp"
#include "packages/package_index.hpp"
#include "packages/semver.hpp"
#include "packages/trust.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::package_tools {

template <class T>
using PackageResult = std::expected<T, packages::PackageError>;

struct Inspection {
    packages::Trust trust;
    packages::Payload payload;
    packages::Envelope envelope;
    // Of the canonical payload, 64 lower-case hex digits.
    std::string sha256;
    // The trust warning, when there is one.
    std::vector<std::string> warnings;
};

// Verification against a keyring built anew from `settings`, the trust
// policy, the payload and its validation, the digest; the first failure is
// the answer. Changes nothing. `builtin` stands in for the built-in key.
PackageResult<Inspection> inspect_bundle(const packages::Envelope& envelope, const release::PackagesConfig& settings,
                                         const packages::Semver& running,
                                         const packages::PublisherKey& builtin = packages::builtin_publisher_key());

// A package installed from a verified signer is replaced only by a file
// that the same key verifies; a key id alone proves nothing.
std::optional<packages::PackageError> check_same_signer(const packages::Record& installed,
                                                        const packages::Trust& offered);

// The inspection answer: {`contents`, `installed_version`, `key_id`,
// `manifest`, `mode`, `ok`, `sha256`, `trust`, `warnings`}. Reads the index
// once and takes no operation lock.
PackageResult<nlohmann::json> inspect_package_task(
    const packages::Envelope& envelope, const packages::PackageContext& context, const PackageTargets& targets,
    const packages::PublisherKey& builtin = packages::builtin_publisher_key());

}  // namespace kelm::package_tools
