// Points a loaded shared library's own calls of named functions at
// replacements, by rewriting that library's import slots: the rest of the
// process goes on calling the originals. Only for a library whose every
// caller of the functions is itself, done before it makes the calls that
// must go to the replacements.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kelm::sandbox {

struct ImportRedirect {
    std::string_view name;
    void* replacement;
};

// The names redirected in the first loaded library whose file name holds
// `library`, one entry a rewritten slot; none on platforms other than
// x86-64 Linux.
std::vector<std::string_view> redirect_library_imports(std::string_view library,
                                                       std::span<const ImportRedirect> redirects);

}  // namespace kelm::sandbox
