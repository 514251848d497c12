#include <kelm_testing/checkout_paths.hpp>

namespace kelm::checkout {

std::filesystem::path source_dir() { return KELM_SOURCE_DIR; }

std::filesystem::path testdata_dir() { return KELM_TESTDATA_DIR; }

}  // namespace kelm::checkout
