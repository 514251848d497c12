// The start-up load of installed packages: every stored package is checked
// again (its file, digest, signature, trust and `requires`) and a failing
// one stays listed but inactive, providing nothing. Nothing is rewritten.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "packages/keyring.hpp"
#include "packages/package_index.hpp"
#include "packages/semver.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::pipeline::openapi {
class OpenApiRegistry;
}

namespace kelm::packages {

// Reverse-DNS: 1-80 bytes, at least two dot-separated parts, each starting
// with a-z or 0-9 and holding only a-z, 0-9 and '-'.
bool is_valid_package_name(std::string_view name);

// The loaded index, not yet published. `builtin` stands in for the
// built-in publisher key.
std::shared_ptr<PackageIndex> read_installed_packages(const std::filesystem::path& data_dir,
                                                      const release::PackagesConfig& settings,
                                                      const Semver& running = program_version(),
                                                      const PublisherKey& builtin = builtin_publisher_key());

// Reads with the process-wide settings and publishes the index, unless one
// was published already (that one stays).
void load_installed_packages(const std::filesystem::path& data_dir);

// Registers each OpenAPI entry of the active packages as "{package}.{id}";
// a document that does not register is logged and left out.
void register_package_openapi(const PackageMap& packages, pipeline::openapi::OpenApiRegistry& registry);

// The start-up step: load, then register into the registry the configured
// documents go into.
void start_installed_packages(const std::filesystem::path& data_dir, pipeline::openapi::OpenApiRegistry& registry);

}  // namespace kelm::packages
