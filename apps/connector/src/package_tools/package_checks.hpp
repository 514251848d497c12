// The content checks a package passes before it is packed or installed:
// every problem collected in a fixed order, then each sub-flow called once
// through the same expansion and flow checks a deployed flow goes through.
// Nothing is written or registered.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"
#include "packages/package_error.hpp"
#include "packages/package_file.hpp"
#include "packages/semver.hpp"

namespace kelm::package_tools {

inline constexpr std::size_t kMaxPackageItems = 200;

// None when sound; else `invalid` with the problems, or `requires` when the
// program is too old and nothing was found before.
std::optional<packages::PackageError> validate_package(const packages::Payload& payload,
                                                       const packages::Semver& running);

// A node of the probe flow: `fields` with `flow` set to "main".
pipeline::model::FlowNode probe_node(std::string_view id, std::string_view type, nlohmann::json fields);

}  // namespace kelm::package_tools
