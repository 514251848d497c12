/*
 * Checkout folders come from build-time macros, while program paths are resolved on each call.
 */
#include <kelm_testing/checkout_paths.hpp>

namespace kelm::checkout {

std::filesystem::path source_dir() { return KELM_SOURCE_DIR; }

std::filesystem::path testdata_dir() { return KELM_TESTDATA_DIR; }

// canonical() follows Linux's link to the running executable and throws if that fails.
std::filesystem::path program_dir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

std::filesystem::path loom_binary() { return program_dir() / "kelm-loom"; }

}  // namespace kelm::checkout
