// Where a test program finds the files of the checkout it was built from.
#pragma once

#include <filesystem>

namespace kelm::checkout {

// The checkout's root folder (scripts, examples, test data of the repository).
std::filesystem::path source_dir();

// The shared public conformance suites beside the checkout.
std::filesystem::path testdata_dir();

// The folder of the running test program. The build puts the service's
// program and the libraries the tests load beside the test programs, so
// they are found there rather than through paths compiled into the tests.
std::filesystem::path program_dir();

// The service's program, built beside the test programs.
std::filesystem::path loom_binary();

}  // namespace kelm::checkout
