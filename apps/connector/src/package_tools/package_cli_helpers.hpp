// What the package command and the package routes share to name a bundle
// argument, a signing key id and a package error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "packages/package_error.hpp"

namespace kelm::package_tools {

// The first positional argument, or "a bundle file is required".
Result<std::string> bundle_path_arg(std::span<const std::string> positional);

// The key id a signature is made under when none is given.
std::string_view default_key_id();

// One line: "the package is invalid: a; b" for an invalid package.
std::string package_error_text(const packages::PackageError& error);
// An invalid package as "the package is invalid:" and one "  - " line per
// problem; any other error as its one line.
std::string package_error_lines(const packages::PackageError& error);

}  // namespace kelm::package_tools
