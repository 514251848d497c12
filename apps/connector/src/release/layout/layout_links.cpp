/*
 * Checks a layout's fixed folders and root files, without following them, and fails on the first
 * symbolic link.
 */
#include "release/layout/layout_links.hpp"

#include <sys/stat.h>

#include <string_view>

namespace kelm::release::layout {

namespace fs = std::filesystem;

bool is_symlink_at(const fs::path& path) {
    struct stat st {};
    // A path that lstat cannot read, such as a missing one, counts as no link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<void> refuse_layout_links(const fs::path& root) {
    for (const std::string_view name :
         {"flows", "catalogue", "lookups", "document.json", "vars.example.json", "apps.json"})
        if (is_symlink_at(root / name)) return fail((root / name).string() + " is a symbolic link; refused");
    return {};
}

}  // namespace kelm::release::layout
