// Where a test program finds the files of the checkout it was built from.
#pragma once

#include <filesystem>

namespace kelm::checkout {

// The checkout's root folder (scripts, examples, test data of the repository).
std::filesystem::path source_dir();

// The shared public conformance suites beside the checkout.
std::filesystem::path testdata_dir();

}  // namespace kelm::checkout
