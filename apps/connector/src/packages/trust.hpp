// Who vouches for a package file, and what this instance's trust rules
// make of it: official and trusted pass, unsigned files and unknown signers
// only with `allow_unsigned`, and then with a warning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/package_error.hpp"

namespace kelm::packages {

struct Record;

enum class TrustKind : std::uint8_t { official, trusted, unsigned_file, unknown_signer };

struct Trust {
    TrustKind kind = TrustKind::unsigned_file;
    // Empty exactly for an unsigned file.
    std::optional<std::string> key_id;

    // "official", "trusted", "unsigned" or "unknown_signer".
    std::string_view word() const;
    // The trust a stored word and key id describe, or none when they
    // disagree (a key id for "unsigned", none for the others) or the word
    // is another.
    static std::optional<Trust> from_stored(std::string_view word, const std::optional<std::string>& key_id);
    // The trust an installed package's record keeps.
    static std::optional<Trust> from_record(const Record& record);
    bool operator==(const Trust&) const = default;
};

// The warnings of an admitted file (none or one), or `unsigned_refused`.
std::expected<std::vector<std::string>, PackageError> apply_trust_policy(const Trust& trust, bool allow_unsigned);

}  // namespace kelm::packages
