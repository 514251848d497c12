/*
 * Turns the inputs and errors that package callers share into text: a bundle path, a fallback key
 * id, and package errors on one line or several.
 */
#include "package_tools/package_cli_helpers.hpp"

#include "packages/keyring.hpp"

namespace kelm::package_tools {

Result<std::string> bundle_path_arg(std::span<const std::string> positional) {
    if (positional.empty()) return fail("a bundle file is required");
    return positional.front();
}

std::string_view default_key_id() {
    return packages::kOfficialKeyId;
}

std::string package_error_text(const packages::PackageError& error) {
    return error.text();
}

std::string package_error_lines(const packages::PackageError& error) {
    if (error.kind() != packages::PackageErrorKind::invalid) return error.text();
    std::string out = "the package is invalid:";
    // Each problem brings its own leading newline, so the text ends without one.
    for (const auto& problem : error.items()) out += "\n  - " + problem;
    return out;
}

}  // namespace kelm::package_tools
