// Semantic versions of packages and of the program itself: reading, the
// precedence order of Semantic Versioning 2.0.0, the text form, and the
// `requires` check of a manifest against the running version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::packages {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Pre-release identifiers as written; build metadata is not kept.
    std::vector<std::string> pre;

    // Precedence: 1.0.0-01 and 1.0.0-1 order equal but are not equal (==
    // compares the identifiers as text).
    static std::strong_ordering cmp(const Semver& a, const Semver& b);
    bool operator==(const Semver&) const = default;
};

// "'{text}' is not a version like 1.2.3" or "'{text}' has an invalid
// pre-release part", {text} the trimmed input.
Result<Semver> parse_semver(std::string_view text);
std::string format_version(const Semver& version);

// The running version; a build whose version text does not read stops here.
const Semver& program_version();

// Whether `running` meets a manifest's `requires` ("2.1.0", ">=2.1.0"), or
// "requires: " with the reading error.
Result<bool> requires_satisfied(std::string_view requires_text, const Semver& running);
// The required version as the `requires` refusal names it: trimmed, the
// leading ">=" removed, trimmed again.
std::string_view required_version_text(std::string_view requires_text);

}  // namespace kelm::packages
