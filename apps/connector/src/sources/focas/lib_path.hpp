// The vendor FOCAS2 library path check: the adapter loads the library named
// by `lib_path`, so a path that could point outside the intended file or at
// something that is not a shared library is refused before any loading.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace kelm::sources::focas {

// Refuses, in this order: an empty path, a NUL byte, a ".." anywhere in the
// path, and a path that does not end in ".dll" or ".so" (case as written).
Result<void> check_focas_lib_path(std::string_view path);

}  // namespace kelm::sources::focas
