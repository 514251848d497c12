// Whether a verified package's contents can be added here: names taken by
// what exists, event types and apps that are not valid, and on an upgrade
// what the deployed flow still uses of what the new version drops.
#pragma once

#include <optional>

#include "flow/model/flow_doc.hpp"
#include "package_tools/package_targets.hpp"
#include "packages/package_error.hpp"
#include "packages/package_file.hpp"
#include "packages/package_index.hpp"

namespace kelm::package_tools {

// `installed` is the entry an upgrade replaces, none on install. Errors win
// over conflicts; the in-use check runs only with both `installed` and
// `deployed`. Changes nothing.
std::optional<packages::PackageError> check_package_bundle(const packages::Payload& payload,
                                                           const packages::InstalledPackage* installed,
                                                           const pipeline::model::FlowDoc* deployed,
                                                           const PackageTargets& targets);

// "pkg:{package}/{sub-flow}".
std::string package_subflow_ref(std::string_view package, std::string_view subflow);
// "{package}.{spec}".
std::string package_spec_name(std::string_view package, std::string_view spec);

}  // namespace kelm::package_tools
