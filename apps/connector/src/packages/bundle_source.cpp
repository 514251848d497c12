/*
 * Turns a request into a parsed envelope plus the name of its source. An uploaded bundle is
 * checked for shape, format and size. A catalogue request passes through a chain in which each
 * step relies on the one before: find the entry, choose a version, keep the link on the
 * catalogue's origin, fetch, compare the checksum, parse, and compare name and version. The first
 * failure ends the work with a PackageError.
 */
#include "packages/bundle_source.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"
#include "net/url_check.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_file_records.hpp"
#include "packages/packages_settings.hpp"
#include "packages/semver.hpp"

namespace kelm::packages {
namespace {

std::unexpected<PackageError> unavailable(std::string message) {
    return std::unexpected(PackageError::catalogue_unavailable(std::move(message)));
}

std::expected<ResolvedBundle, PackageError> from_upload(const nlohmann::json& bundle) {
    auto envelope = core::read_json_value<Envelope>(bundle);
    if (!envelope)
        return std::unexpected(PackageError::malformed("not a package file: " + envelope.error().with_path()));
    if (envelope->format != kPackageFormat)
        return std::unexpected(PackageError::malformed(fmt::format(
            "unsupported package format '{}' (this build reads '{}')", envelope->format, kPackageFormat)));
    // The size is that of the payload's canonical bytes, so indentation in the uploaded file does
    // not count. A payload of exactly kMaxPackageBytes still passes.
    std::string canonical;
    write_canonical_json(envelope->payload, canonical);
    if (canonical.size() > kMaxPackageBytes)
        return std::unexpected(PackageError::malformed(
            fmt::format("the package is larger than {} MiB", kMaxPackageBytes / (1024 * 1024))));
    return ResolvedBundle{std::move(*envelope), "upload"};
}

// The order of the tests matters: operator[] on a const JSON object requires the key to exist, so
// contains() must come first. A non-object gives false, which lets callers pass unchecked
// catalogue items.
bool has_string(const nlohmann::json& entry, const char* key) {
    return entry.is_object() && entry.contains(key) && entry[key].is_string();
}

// The version entry a request asks for: the exact text, else the greatest
// readable version, the later of equals.
std::expected<nlohmann::json, PackageError> choose_version(const nlohmann::json& entry, const std::string& name,
                                                           const std::optional<std::string>& wanted) {
    // An entry with a filled `versions` array offers its items; otherwise the entry itself is the
    // single candidate, so a flat entry with its own `version` works too.
    std::vector<nlohmann::json> candidates;
    if (entry.contains("versions") && entry["versions"].is_array() && !entry["versions"].empty())
        candidates.assign(entry["versions"].begin(), entry["versions"].end());
    else
        candidates.push_back(entry);
    if (wanted) {
        // Compared as text, not as versions: a request for "1.0" does not find "1.0.0". The first
        // match wins.
        for (const auto& candidate : candidates)
            if (has_string(candidate, "version") && candidate["version"].get<std::string>() == *wanted) return candidate;
        return unavailable(fmt::format("the catalogue has no version {} of '{}'", *wanted, name));
    }
    // Points into `candidates`, which must not change until the result has been copied out by the
    // return.
    const nlohmann::json* best = nullptr;
    std::optional<Semver> best_version;
    for (const auto& candidate : candidates) {
        if (!has_string(candidate, "version")) continue;
        auto version = parse_semver(candidate["version"].get<std::string>());
        if (!version) continue;
        // Of 1.9.0, 1.10.0 and 1.2.0 this picks 1.10.0: the second beats the first by number,
        // where a text comparison would not, and the third is lower. Entries with a missing or
        // unreadable version were skipped above.
        if (!best_version || Semver::cmp(*version, *best_version) >= 0) {
            best = &candidate;
            best_version = std::move(*version);
        }
    }
    if (best == nullptr) return unavailable(fmt::format("the catalogue lists no usable version of '{}'", name));
    return *best;
}

std::expected<ResolvedBundle, PackageError> from_catalogue(const std::string& name,
                                                           const std::optional<std::string>& wanted,
                                                           const FetchOptions& options) {
    // Read once, so the catalogue and the base for its links come from the same URL even if the
    // settings change meanwhile.
    const auto settings = packages_settings();
    auto catalogue = load_catalogue(settings.catalogue_url, options);
    if (!catalogue) return std::unexpected(std::move(catalogue.error()));
    auto base = catalogue_base_url(settings.catalogue_url);
    if (!base) return std::unexpected(std::move(base.error()));
    const nlohmann::json* entry = nullptr;
    // The first entry with the name is used; a later duplicate is not looked at.
    for (const auto& item : (*catalogue)["packages"]) {
        if (has_string(item, "name") && item["name"].get<std::string>() == name) {
            entry = &item;
            break;
        }
    }
    if (entry == nullptr) return unavailable(fmt::format("the catalogue has no package '{}'", name));
    auto chosen = choose_version(*entry, name, wanted);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // All three are checked before being read, because get<std::string>() throws on a value of
    // another type. The message names the first one missing.
    for (const char* key : {"version", "sha256", "download"})
        if (!has_string(*chosen, key)) return unavailable(fmt::format("the catalogue entry of '{}' has no `{}`", name, key));
    const auto version = (*chosen)["version"].get<std::string>();
    const auto listed_sha = (*chosen)["sha256"].get<std::string>();
    const auto download = (*chosen)["download"].get<std::string>();
    // The base resolved against itself gives the same kind of value as the link below, so the two
    // origins can be compared.
    auto origin = net::resolve_url_reference(*base, *base);
    if (!origin) return unavailable("packages.catalogue_url: " + origin.error().message);
    // A relative link such as "files/pack.json" lands on the catalogue's origin; an absolute one
    // may name another host, which the next check refuses before anything is fetched.
    auto link = net::resolve_url_reference(*base, download);
    if (!link) return unavailable(fmt::format("bad download link '{}': {}", download, link.error().message));
    if (!link->same_origin(*origin))
        return unavailable(
            fmt::format("the download of {} {} points to another host ({}); refused", name, version, link->url));
    auto bytes = fetch_limited(link->url, kDownloadLimitBytes, options);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Taken over the bytes as received, before parsing. The comparison is exact text, so the
    // catalogue has to list the digest in the same lower-case hex.
    const std::string digest = core::sha256_hex(*bytes);
    if (digest != listed_sha)
        return unavailable(fmt::format(
            "the download of {} {} does not match the catalogue checksum (expected {}, got {})", name, version,
            listed_sha, digest));
    auto envelope = Envelope::parse(*bytes);
    if (!envelope) return std::unexpected(PackageError::malformed(envelope.error().message));
    // The checksum is the catalogue's own and the signature says only who
    // signed: the file must also be the package and version asked for, not
    // another signed one (an older release, another package) in its place.
    auto payload = Payload::from_envelope(*envelope);
    if (!payload) return std::unexpected(PackageError::malformed(payload.error().message));
    // `version` is the chosen entry's text, so this also holds when the request named no version
    // and the greatest was picked.
    if (payload->manifest.name != name || payload->manifest.version != version)
        return unavailable(fmt::format("the catalogue served {} {} for {} {}; refused", payload->manifest.name,
                                       payload->manifest.version, name, version));
    return ResolvedBundle{std::move(*envelope), "catalogue"};
}

}  // namespace

std::expected<ResolvedBundle, PackageError> resolve_bundle(const PackageRequest& request,
                                                           const FetchOptions& options) {
    // Equal means both or neither were given, and both cases are refused. After this exactly one
    // is set, which is what makes the dereferences below valid. A `version` sent along with a
    // bundle is not read.
    if (request.bundle.has_value() == request.name.has_value())
        return std::unexpected(PackageError::malformed(
            "give either `name` (+ optional `version`) from the catalogue, or a `bundle` file, not both"));
    if (request.bundle) return from_upload(*request.bundle);
    return from_catalogue(*request.name, request.version, options);
}

}  // namespace kelm::packages
