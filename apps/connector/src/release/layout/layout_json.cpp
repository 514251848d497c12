/*
 * Renders JSON values as file text and escapes ids into file-name stems. Both functions report bad
 * input through Result, so callers need no exception handling for text that cannot be dumped.
 */
#include "release/layout/layout_json.hpp"

#include <nlohmann/json.hpp>

namespace kelm::release::layout {
namespace {

// Counted after escaping, where one escaped byte takes three.
constexpr std::size_t kMaxStemBytes = 150;

bool kept_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> pretty_json_file(const nlohmann::json& value) {
    try {
        // nlohmann's objects keep their members in key order, so dumping is
        // all the sorting there is.
        std::string out = value.dump(2);
        out.push_back('\n');
        return out;
    } catch (const nlohmann::json::exception& e) {
        // dump throws on invalid UTF-8 by default.
        return fail(e.what());
    }
}

Result<std::string> safe_file_stem(std::string_view id, std::string_view kind) {
    if (id.empty()) return fail("a " + std::string(kind) + " has an empty id");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string stem;
    stem.reserve(id.size());
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        // Outer dots are escaped, so "." becomes "%2E" and no stem can be "." or "..".
        const bool inner_dot = c == '.' && i != 0 && i + 1 != id.size();
        if (kept_byte(c) || inner_dot) {
            stem.push_back(static_cast<char>(c));
        } else {
            // "%" is itself escaped, to "%25", so two different ids cannot share a stem; a space,
            // 0x20, gives "%20".
            stem.push_back('%');
            stem.push_back(kHex[c >> 4]);
            stem.push_back(kHex[c & 0xF]);
        }
    }
    if (stem.size() > kMaxStemBytes)
        return fail(std::string(kind) + " id '" + std::string(id) + "' is too long for a file name");
    return stem;
}

}  // namespace kelm::release::layout
