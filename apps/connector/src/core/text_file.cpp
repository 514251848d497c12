#include "core/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace kelm::core {

Result<std::string> read_text_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return fail(std::strerror(errno));
    std::string text;
    char chunk[8192];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
    if (std::ferror(file.get())) return fail(std::strerror(errno));
    if (!is_valid_utf8(text)) return fail("the file is not valid UTF-8 text");
    return text;
}

}  // namespace kelm::core
