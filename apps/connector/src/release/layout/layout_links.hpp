// Symbolic links in a repository layout. A git checkout can hold them, and
// the layout's files are its own: a link at a folder or file the layout
// uses would make an export write, or an import read, outside the checkout.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace kelm::release::layout {

// Whether `path` itself is a symbolic link (it is not followed).
bool is_symlink_at(const std::filesystem::path& path);

// Fails with "{path} is a symbolic link; refused" for the first of the
// layout's folders (flows, catalogue, lookups) and root files
// (document.json, vars.example.json, apps.json) under `root` that is one.
Result<void> refuse_layout_links(const std::filesystem::path& root);

}  // namespace kelm::release::layout
