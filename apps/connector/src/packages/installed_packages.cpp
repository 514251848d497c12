/*
 * Loads the package index from disk, checks each stored package again and hands the active ones'
 * OpenAPI specs to a registry. read_installed_packages walks packages.json and calls
 * recheck_stored_package for each entry, whose error text becomes the entry's inactive reason.
 * load_installed_packages puts the result into the process-wide slot, and register_package_openapi
 * works from a snapshot of a package map. start_installed_packages ties these together and has to
 * load before it registers, because registration reads the published index.
 */
#include "packages/installed_packages.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/module_logger.hpp"
#include "core/text_file.hpp"
#include "packages/canonical_json.hpp"
#include "packages/packages_settings.hpp"
#include "packages/signature.hpp"
#include "packages/trust.hpp"
#include "flow/openapi/openapi_registry.hpp"

namespace kelm::packages {
namespace {

// The first character is tested apart from the rest because '-' may not lead a part, though it may
// end one. The explicit ranges keep the result independent of the locale.
bool package_name_part_ok(std::string_view part) {
    if (part.empty()) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(part[0])) return false;
    for (const char c : part)
        if (!lower_or_digit(c) && c != '-') return false;
    return true;
}

// The re-check of one stored package: its payload, or the reason it is
// inactive. On success `record` carries the trust just found.
std::expected<std::shared_ptr<const Payload>, std::string> recheck_stored_package(const std::filesystem::path& data_dir,
                                                                        const std::string& name, Record& record,
                                                                        const Keyring& keyring, bool allow_unsigned,
                                                                        const Semver& running) {
    // Only a name of the package rule becomes a path, so a hand-edited
    // index cannot point outside `packages/`.
    if (!is_valid_package_name(name)) return std::unexpected("invalid package name");
    auto text = core::read_utf8_file((data_dir / "packages" / (name + ".json")).string());
    if (!text) return std::unexpected(fmt::format("bundle file missing ({})", text.error().message));
    // Indented, the copy may be several times the package's compact size.
    auto envelope = Envelope::parse_stored(*text);
    if (!envelope) return std::unexpected(envelope.error().message);
    // The digest covers the canonical form of the payload, so a file that was only re-indented
    // still matches, while one changed value does not. It comes before the signature check, so an
    // edited bundle is reported as changed rather than as badly signed.
    if (canonical_sha256_hex(envelope->payload) != record.sha256)
        return std::unexpected("bundle file changed on disk since install");
    // Trust is worked out afresh from the current keyring, not read from the record, so adding or
    // removing a publisher takes effect at the next load.
    auto trust = verify_envelope(*envelope, keyring);
    if (!trust) return std::unexpected(trust.error().message);
    if (auto admitted = apply_trust_policy(*trust, allow_unsigned); !admitted)
        return std::unexpected(admitted.error().text());
    auto payload = Payload::from_envelope(*envelope);
    if (!payload) return std::unexpected(payload.error().message);
    // Two separate outcomes: an error means the requirement itself cannot be read, false means it
    // was read but the running version is too old.
    auto met = requires_satisfied(payload->manifest.requires_version, running);
    if (!met) return std::unexpected(met.error().message);
    if (!*met) return std::unexpected(fmt::format("needs kelm-loom {} or newer", payload->manifest.requires_version));
    // The record is touched only here, after the last check, so a failed check leaves it as the
    // caller passed it.
    record.trust = std::string(trust->word());
    record.key_id = trust->key_id;
    return std::make_shared<const Payload>(std::move(*payload));
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
    if (name.empty() || name.size() > 80) return false;
    std::size_t parts = 0;
    std::size_t start = 0;
    // Takes one part per round. "a.b" gives "a", then "b" with no dot left, so parts is 2. "com."
    // moves start to the end, where the empty last part is refused.
    while (true) {
        const auto dot = name.find('.', start);
        const auto part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!package_name_part_ok(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A single part such as "com" passes the part rule and is refused only here.
    return parts >= 2;
}

std::shared_ptr<PackageIndex> read_installed_packages(const std::filesystem::path& data_dir,
                                                      const release::PackagesConfig& settings, const Semver& running,
                                                      const PublisherKey& builtin) {
    auto text = core::read_utf8_file((data_dir / "packages.json").string());
    // A failed read counts as nothing installed and is not logged, which is the normal state
    // before the first install.
    if (!text) return std::make_shared<PackageIndex>(data_dir);
    auto index = read_index(*text);
    // Text that does not parse as an index also gives an empty index, but with an error logged,
    // since packages may have been listed in it.
    if (!index) {
        core::module_logger("kelm_loom::packages::store")
            ->error("packages.json is unreadable ({}); no packages are active", index.error().with_path());
        return std::make_shared<PackageIndex>(data_dir);
    }
    const Keyring keyring = Keyring::from_config(settings.trusted_publishers, builtin);
    PackageMap entries;
    for (auto& [name, stored] : index->packages) {
        // The check works on a copy, so `stored` still holds the recorded trust for the inactive
        // branch below.
        Record record = stored;
        auto checked = recheck_stored_package(data_dir, name, record, keyring, settings.allow_unsigned, running);
        auto package = std::make_shared<InstalledPackage>();
        if (checked) {
            package->record = std::move(record);
            package->payload = std::move(*checked);
        } else {
            // The package stays in the map with its original record and the reason. Its payload
            // keeps the manifest but has empty contents, so readers of the payload need no null
            // check for it.
            core::module_logger("kelm_loom::packages::store")
                ->warn("package {} {} is inactive: {}", name, stored.manifest.version, checked.error());
            package->record = stored;
            package->inactive = checked.error();
            // An inactive package provides nothing.
            package->payload = std::make_shared<const Payload>(Payload{stored.manifest, {}});
        }
        entries.emplace(name, std::move(package));
    }
    return std::make_shared<PackageIndex>(data_dir, std::move(entries));
}

void load_installed_packages(const std::filesystem::path& data_dir) {
    // The files are read before set is called, so this work is done even when an index is already
    // published.
    package_index_slot().set(read_installed_packages(data_dir, packages_settings()));
}

void register_package_openapi(const PackageMap& packages, pipeline::openapi::OpenApiRegistry& registry) {
    for (const auto& [name, package] : packages) {
        if (package->inactive || !package->payload) continue;
        for (const auto& spec : package->payload->contents.openapi) {
            // The package name prefixes the id, so two packages may both carry a spec called
            // "orders". A refused spec is logged and the loop goes on with the others.
            if (auto r = registry.register_spec(fmt::format("{}.{}", name, spec.id), spec.spec); !r)
                core::module_logger("kelm_loom::packages::store")
                    ->warn("package {}: OpenAPI spec '{}' not loaded: {}", name, spec.id, r.error().message);
        }
    }
}

void start_installed_packages(const std::filesystem::path& data_dir, pipeline::openapi::OpenApiRegistry& registry) {
    load_installed_packages(data_dir);
    // Registers from the published index rather than from the one just read; the two differ when
    // an earlier index stayed in the slot. The snapshot lives until the call returns.
    register_package_openapi(*package_index()->snapshot(), registry);
}

}  // namespace kelm::packages
