// The definitions of a data directory read offline: its own event catalogue
// (`events/`), its lookup tables (`lookups.db`, never created here) and its
// apps document.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "release/versions/defs.hpp"

namespace kelm::startup {

Result<release::versions::Defs> open_catalogue_stores(const std::filesystem::path& data_dir);

}  // namespace kelm::startup
