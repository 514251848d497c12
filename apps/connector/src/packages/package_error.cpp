/*
 * Turns a failed package operation into a code word, an HTTP status, one line of text and a JSON
 * reply. Each factory fixes how many strings go into items_ and in what order, and text() reads
 * them back by position, so a factory and its case there must change together.
 * package_error_reply() takes the common members from code(), status() and text(), then adds a
 * list for three of the kinds. An in-use failure keeps its details in uses_ and leaves items_
 * empty.
 */
#include "packages/package_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelm::packages {

PackageError PackageError::malformed(std::string message) {
    return {PackageErrorKind::malformed, {std::move(message)}};
}
PackageError PackageError::invalid(std::vector<std::string> findings) {
    return {PackageErrorKind::invalid, std::move(findings)};
}
PackageError PackageError::bad_signature(std::string message) {
    return {PackageErrorKind::bad_signature, {std::move(message)}};
}
PackageError PackageError::unsigned_refused(std::string message) {
    return {PackageErrorKind::unsigned_refused, {std::move(message)}};
}
// text() prints the first item as the version needed and the second as the one running. Both are
// plain strings, so swapped arguments would compile and reverse the message.
PackageError PackageError::requires_newer(std::string required, std::string running) {
    return {PackageErrorKind::requires_newer, {std::move(required), std::move(running)}};
}
PackageError PackageError::already_installed(std::string installed_version) {
    return {PackageErrorKind::already_installed, {std::move(installed_version)}};
}
PackageError PackageError::not_installed(std::string name) {
    return {PackageErrorKind::not_installed, {std::move(name)}};
}
// The offered version must stay first and the installed one second, for the same positional
// reading in text().
PackageError PackageError::not_newer(std::string offered, std::string installed) {
    return {PackageErrorKind::not_newer, {std::move(offered), std::move(installed)}};
}
PackageError PackageError::conflict(std::vector<std::string> conflicts) {
    return {PackageErrorKind::conflict, std::move(conflicts)};
}
// The private constructor takes only strings, so the uses are moved in afterwards. items() stays
// empty for this kind; readers must go to uses().
PackageError PackageError::in_use(std::vector<FlowRef> uses) {
    PackageError e(PackageErrorKind::in_use, {});
    e.uses_ = std::move(uses);
    return e;
}
PackageError PackageError::catalogue_unavailable(std::string message) {
    return {PackageErrorKind::catalogue_unavailable, {std::move(message)}};
}
PackageError PackageError::io(std::string message) {
    return {PackageErrorKind::io, {std::move(message)}};
}

// The views point at string literals, so they outlive the error. The words go to clients in the
// reply, and one differs from its enumerator: requires_newer gives "requires".
std::string_view PackageError::code() const {
    switch (kind_) {
        case PackageErrorKind::malformed: return "malformed";
        case PackageErrorKind::invalid: return "invalid";
        case PackageErrorKind::bad_signature: return "bad_signature";
        case PackageErrorKind::unsigned_refused: return "unsigned_refused";
        case PackageErrorKind::requires_newer: return "requires";
        case PackageErrorKind::already_installed: return "already_installed";
        case PackageErrorKind::not_installed: return "not_installed";
        case PackageErrorKind::not_newer: return "not_newer";
        case PackageErrorKind::conflict: return "conflict";
        case PackageErrorKind::in_use: return "in_use";
        case PackageErrorKind::catalogue_unavailable: return "catalogue_unavailable";
        case PackageErrorKind::io: return "io";
    }
    // Reached only when kind_ holds no listed enumerator. Leaving out a `default` lets a compiler
    // that checks enum switches point at a newly added kind.
    return "io";
}

// Groups the kinds by who can act on them: 422 for a package that cannot be accepted as it is, 409
// for a clash with what is installed or deployed, 502 when the catalogue cannot be reached or
// used.
int PackageError::status() const {
    switch (kind_) {
        case PackageErrorKind::malformed:
        case PackageErrorKind::invalid:
        case PackageErrorKind::bad_signature:
        case PackageErrorKind::requires_newer: return 422;
        case PackageErrorKind::unsigned_refused: return 403;
        case PackageErrorKind::not_installed: return 404;
        case PackageErrorKind::already_installed:
        case PackageErrorKind::not_newer:
        case PackageErrorKind::conflict:
        case PackageErrorKind::in_use: return 409;
        case PackageErrorKind::catalogue_unavailable: return 502;
        case PackageErrorKind::io: return 500;
    }
    return 500;
}

// The indexed accesses have no size check; they rely on the factories having stored one or two
// strings for those kinds.
std::string PackageError::text() const {
    switch (kind_) {
        case PackageErrorKind::invalid: return fmt::format("the package is invalid: {}", fmt::join(items_, "; "));
        case PackageErrorKind::requires_newer:
            return fmt::format("the package needs kelm-loom {} or newer; this is {}", items_[0], items_[1]);
        case PackageErrorKind::already_installed:
            return fmt::format("already installed (version {}): upgrade it instead", items_[0]);
        case PackageErrorKind::not_installed: return fmt::format("package '{}' is not installed", items_[0]);
        case PackageErrorKind::not_newer:
            return fmt::format("version {} is not newer than the installed {}", items_[0], items_[1]);
        case PackageErrorKind::conflict: return fmt::format("cannot install: {}", fmt::join(items_, "; "));
        case PackageErrorKind::in_use: {
            // With seven uses the loop stops after index 4 and the suffix is 7 - 5, " and 2 more".
            // With five or fewer the suffix is empty, and the comparison keeps the unsigned
            // subtraction from wrapping.
            constexpr std::size_t kNamed = 5;
            std::string named;
            for (std::size_t i = 0; i < uses_.size() && i < kNamed; ++i) {
                if (i > 0) named += ", ";
                const auto& u = uses_[i];
                named += fmt::format("{} (flow '{}', {} {})", u.node, u.flow, u.kind, u.target);
            }
            const std::string more =
                uses_.size() > kNamed ? fmt::format(" and {} more", uses_.size() - kNamed) : std::string();
            return fmt::format("a deployed flow still uses it: {}{}", named, more);
        }
        // Kinds that carry a ready-made message end here, such as malformed and io. Because of
        // this `default`, a new kind would silently show its first item instead of drawing a
        // compiler warning.
        default: return items_.empty() ? std::string() : items_[0];
    }
}

PackageErrorReply package_error_reply(const PackageError& error) {
    // A braced list of pairs that start with a string becomes a JSON object.
    nlohmann::json body = {{"ok", false}, {"code", error.code()}, {"error", error.text()}};
    if (error.kind() == PackageErrorKind::invalid) body["errors"] = error.items();
    if (error.kind() == PackageErrorKind::conflict) body["conflicts"] = error.items();
    if (error.kind() == PackageErrorKind::in_use) {
        // Assigning the array first makes an empty list come out as [] and not null. All uses are
        // listed here, while the text names at most five.
        auto& uses = body["in_use"] = nlohmann::json::array();
        for (const auto& u : error.uses())
            uses.push_back({{"node", u.node}, {"flow", u.flow}, {"kind", u.kind}, {"target", u.target}});
    }
    return {error.status(), std::move(body)};
}

}  // namespace kelm::packages
