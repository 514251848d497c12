#include "sources/focas/lib_path.hpp"

#include <string>

namespace kelm::sources::focas {

Result<void> check_focas_lib_path(std::string_view path) {
    if (path.empty()) return fail("lib_path is empty");
    if (path.find('\0') != std::string_view::npos) return fail("lib_path contains a NUL byte");
    if (path.find("..") != std::string_view::npos)
        return fail("lib_path must not contain '..' (path traversal): " + std::string(path));
    if (!path.ends_with(".dll") && !path.ends_with(".so"))
        return fail("lib_path must point at a .dll or .so file: " + std::string(path));
    return {};
}

}  // namespace kelm::sources::focas
