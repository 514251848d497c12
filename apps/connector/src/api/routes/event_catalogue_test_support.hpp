// The route tests' one event catalogue. Several test files of a program need
// the process-wide catalogue kept in files, each from a static initialiser so
// that it is in place before any test could fill the slot with the in-memory
// one; the link order decides which initialiser runs first, so they all
// install the same one.
#pragma once

#include <filesystem>

#include "events/event_catalogue.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api::testing {

// The data directory of the program's catalogue (its files are in "events"),
// installed on the first call as start-up does, with the masking of the
// personal data its types name.
inline const std::filesystem::path& event_catalogue_data_dir() {
    static const secrets::testing::TempDir dir;
    static const bool installed = [] {
        events::install_event_catalogue(dir.path());
        return true;
    }();
    (void)installed;
    return dir.path();
}

}  // namespace kelm::api::testing
