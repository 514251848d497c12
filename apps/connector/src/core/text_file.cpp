#include "core/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace kelm::core {

// stdio rather than a stream: libstdc++'s file buffer throws when a read
// fails, and every caller wants the failure as a value.
Result<std::string> read_file_bytes(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return fail(std::strerror(errno));
    std::string bytes;
    char chunk[8192];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, file.get())) bytes.append(chunk, n);
    if (std::ferror(file.get())) return fail(std::strerror(errno));
    return bytes;
}

Result<std::string> read_utf8_file(const std::string& path) {
    auto text = read_file_bytes(path);
    if (!text) return text;
    if (!is_valid_utf8(*text)) return fail("the file is not valid UTF-8 text");
    return text;
}

}  // namespace kelm::core
