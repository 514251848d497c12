// The `packages` section as the package operations read it: one
// process-wide copy behind a read-write lock, set at start-up.
#pragma once

#include <string>
#include <string_view>

#include <expected>

#include "packages/package_error.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::packages {

// A copy of the stored section, or its defaults when none was stored.
release::PackagesConfig packages_settings();
void set_packages_settings(release::PackagesConfig settings);

// The trimmed `catalogue_url`, checked as an absolute URL; empty or
// unreadable is `catalogue_unavailable`.
std::expected<std::string, PackageError> catalogue_base_url(std::string_view catalogue_url);

}  // namespace kelm::packages
