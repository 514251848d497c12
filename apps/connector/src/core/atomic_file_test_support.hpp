// File calls that fail one step of an atomic replace, for the tests of the
// documents written through core::write_file_atomic.
#pragma once

#include <cerrno>
#include <string>

#include "core/atomic_file.hpp"

namespace kelm::core::testing {

// Fails every rename with EIO; the other calls are the system's.
class FailingRename : public FileOps {
public:
    int rename(const char*, const char*) override {
        errno = EIO;
        return -1;
    }
};

}  // namespace kelm::core::testing
