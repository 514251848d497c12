/*
 * Converts a package's trust between its enum form and the word and key id kept in its record, and
 * decides whether a file with that trust may be installed. Stored values are checked for
 * consistency on the way in, while the policy step looks only at the kind and at `allow_unsigned`.
 * No signature is checked here; the kind is taken as given.
 */
#include "packages/trust.hpp"

#include <fmt/format.h>

#include "packages/package_index.hpp"

namespace kelm::packages {

// These words are what from_stored reads back, so a changed or added word has to be changed there
// too.
std::string_view Trust::word() const {
    switch (kind) {
        case TrustKind::official: return "official";
        case TrustKind::trusted: return "trusted";
        case TrustKind::unsigned_file: return "unsigned";
        case TrustKind::unknown_signer: return "unknown_signer";
    }
    return "unsigned";
}

std::optional<Trust> Trust::from_stored(std::string_view word, const std::optional<std::string>& key_id) {
    // Handled apart because this is the one word that must come without a key id: "unsigned" with
    // a key gives none, just as "official" without one does below.
    if (word == "unsigned") return key_id ? std::nullopt : std::optional<Trust>(Trust{TrustKind::unsigned_file, {}});
    TrustKind kind;
    if (word == "official")
        kind = TrustKind::official;
    else if (word == "trusted")
        kind = TrustKind::trusted;
    else if (word == "unknown_signer")
        kind = TrustKind::unknown_signer;
    else
        return std::nullopt;
    if (!key_id) return std::nullopt;
    return Trust{kind, key_id};
}

std::optional<Trust> Trust::from_record(const Record& record) {
    return from_stored(record.trust, record.key_id);
}

// An error means refusal, an empty list means admission without remarks. Official and trusted pass
// whatever `allow_unsigned` says.
std::expected<std::vector<std::string>, PackageError> apply_trust_policy(const Trust& trust, bool allow_unsigned) {
    switch (trust.kind) {
        case TrustKind::official:
        case TrustKind::trusted: return std::vector<std::string>{};
        case TrustKind::unsigned_file:
            if (!allow_unsigned)
                return std::unexpected(PackageError::unsigned_refused(
                    "this package is not signed. Only packages signed by KelmCo (or a key in "
                    "packages.trusted_publishers) install by default; set packages.allow_unsigned: true to allow "
                    "others"));
            return std::vector<std::string>{
                "Unsigned package: nobody vouches for who made it. It can carry scripts and HTTP calls that run "
                "inside your flows; install it only if you have read its contents."};
        case TrustKind::unknown_signer: {
            // Trust is a plain struct, so nothing forces a key id to be set here; without one the
            // messages show empty quotes.
            const std::string id = trust.key_id.value_or("");
            if (!allow_unsigned)
                return std::unexpected(PackageError::unsigned_refused(fmt::format(
                    "this package is signed with key '{}', which this instance does not trust. Add it to "
                    "packages.trusted_publishers, or set packages.allow_unsigned: true",
                    id)));
            return std::vector<std::string>{
                fmt::format("Signed with key '{}', which this instance does not trust: the signature was NOT "
                            "verified. Install it only if you have read its contents.",
                            id)};
        }
    }
    return std::vector<std::string>{};
}

}  // namespace kelm::packages
