/*
 * Reads version text into a Semver, orders two of them and writes one back as text. parse_semver
 * cuts the input into numbers and pre-release identifiers and lets the small checkers above it
 * judge the pieces; Semver::cmp later reads the stored identifiers again to tell numbers from
 * words. A manifest's requirement and the program's own version both pass through parse_semver, so
 * one grammar holds for both. Bad input comes back as a failed Result, but a bad program version
 * aborts the process.
 */
#include "packages/semver.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/program_version.hpp"
#include "core/text.hpp"

namespace kelm::packages {
namespace {

// Empty pieces are kept so that callers can refuse them: "rc..1" gives "rc", "" and "1". The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> semver_split_at_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// `out` is written only on success. "0" passes, but a leading zero as in "01" is refused.
bool read_version_number(std::string_view piece, std::uint64_t& out) {
    if (piece.empty() || (piece[0] == '0' && piece.size() > 1)) return false;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 still fits and gives the 64-bit maximum, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
    }
    out = value;
    return true;
}

// Leading zeros pass here, unlike in the three version numbers, so "01" is a valid identifier.
bool valid_pre_release_identifier(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Digits only and within 64 bits: compared by value.
bool numeric_pre_release_identifier(std::string_view id, std::uint64_t& value) {
    // On a false return `value` may hold the digits read so far, so callers must look at the
    // result first.
    value = 0;
    for (const char c : id) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
    }
    return !id.empty();
}

// Two numbers compare by value (2 before 10), a number ranks below a word, and two words compare
// by character code, capitals first. A run of digits too long for 64 bits counts as a word here.
std::strong_ordering compare_pre_release_identifiers(std::string_view a, std::string_view b) {
    std::uint64_t na = 0;
    std::uint64_t nb = 0;
    const bool a_numeric = numeric_pre_release_identifier(a, na);
    const bool b_numeric = numeric_pre_release_identifier(b, nb);
    if (a_numeric && b_numeric) return na <=> nb;
    if (a_numeric) return std::strong_ordering::less;
    if (b_numeric) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<Semver> parse_semver(std::string_view input) {
    const std::string_view text = core::trim_unicode(input);
    const auto not_a_version = [&] { return fail(fmt::format("'{}' is not a version like 1.2.3", text)); };
    // The '+' is cut off before the search for '-', because build metadata may itself hold a dash:
    // "1.2.3+build-7" must become "1.2.3" with no pre-release.
    std::string_view rest = text.substr(0, text.find('+'));
    std::string_view core_part = rest;
    // An optional keeps "no dash" apart from "nothing after the dash": "1.0.0-" yields one empty
    // identifier and is refused. Only the first dash splits, so "1.0.0-a-b" has the single
    // identifier "a-b".
    std::optional<std::string_view> pre_part;
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        core_part = rest.substr(0, dash);
        pre_part = rest.substr(dash + 1);
    }
    const auto numbers = semver_split_at_dots(core_part);
    if (numbers.size() != 3) return not_a_version();
    Semver v;
    if (pre_part) {
        for (const auto id : semver_split_at_dots(*pre_part)) {
            if (!valid_pre_release_identifier(id)) return fail(fmt::format("'{}' has an invalid pre-release part", text));
            v.pre.emplace_back(id);
        }
    }
    if (!read_version_number(numbers[0], v.major) || !read_version_number(numbers[1], v.minor) ||
        !read_version_number(numbers[2], v.patch))
        return not_a_version();
    return v;
}

std::strong_ordering Semver::cmp(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_pre_release_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    // With all shared identifiers equal, the longer list ranks higher: rc comes before rc.1.
    return a.pre.size() <=> b.pre.size();
}

std::string format_version(const Semver& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) out += fmt::format("-{}", fmt::join(v.pre, "."));
    return out;
}

const Semver& program_version() {
    // Parsed once, on the first call; the reference handed out stays valid from then on.
    static const Semver running = [] {
        auto v = parse_semver(core::kProgramVersion);
        if (!v) {
            std::fprintf(stderr, "the build's version must be a semantic version: %s\n", v.error().message.c_str());
            std::abort();
        }
        return *v;
    }();
    return running;
}

std::string_view required_version_text(std::string_view requires_text) {
    std::string_view text = core::trim_unicode(requires_text);
    while (text.starts_with(">=")) text.remove_prefix(2);
    // Any other operator, such as "^" or "<=", stays in the text and makes parse_semver refuse it.
    // The result is a view into `requires_text`.
    return core::trim_unicode(text);
}

Result<bool> requires_satisfied(std::string_view requires_text, const Semver& running) {
    auto required = parse_semver(required_version_text(requires_text));
    if (!required) return fail("requires: " + required.error().message);
    return Semver::cmp(running, *required) >= 0;
}

}  // namespace kelm::packages
