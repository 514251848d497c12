// The directory under which the source adapters keep their files
// (`cursors.json`, the OPC UA certificate store), recorded by start-up
// before any adapter is built.
#pragma once

#include <filesystem>

namespace kelm::sources {

// Start-up records the service's data directory here; tests set their own.
void set_adapters_data_dir(std::filesystem::path dir);
// "." until a directory was recorded.
std::filesystem::path adapters_data_dir();

}  // namespace kelm::sources
