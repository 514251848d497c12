// Writing a repository layout into a directory: only changed files are
// replaced (atomically), stale layout files are removed, and nothing outside
// the layout's own paths is touched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::layout {

// A symbolic link at `flows`, `catalogue`, `lookups` or at any file to be
// written refuses the whole write before anything changes: a repository
// anyone can push to must not redirect the service's writes elsewhere.
Result<void> write_layout(const std::filesystem::path& root, const pipeline::model::FlowDoc& doc,
                          const versions::Defs& defs, const std::vector<std::string>& var_names);

}  // namespace kelm::release::layout
