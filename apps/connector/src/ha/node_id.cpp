/*
 * Walks an ordered list of candidate names, through lookups the caller can replace, and returns
 * the first that still has text after trimming, drawing random bytes only when none does.
 */
#include "ha/node_id.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/system_random.hpp"
#include "core/text.hpp"

namespace kelm::ha {

NodeIdSources system_node_id_sources() {
    return {.env = [](const char* name) -> std::optional<std::string> {
                const char* v = std::getenv(name);
                if (!v) return std::nullopt;
                return std::string(v);
            },
            .file = [](const char* path) -> std::optional<std::string> {
                std::ifstream in(path, std::ios::binary);
                if (!in) return std::nullopt;
                std::ostringstream text;
                // Files under /proc report a size of 0, so this reads to the end of the stream.
                text << in.rdbuf();
                return text.str();
            }};
}

std::string resolve_node_id(const std::optional<std::string>& configured, const NodeIdSources& sources) {
    auto usable = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        const auto trimmed = core::trim_unicode(*v);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    if (auto v = usable(configured)) return *v;
    for (const char* name : {"HOSTNAME", "COMPUTERNAME"})
        if (auto v = usable(sources.env(name))) return *v;
    for (const char* path : {"/proc/sys/kernel/hostname", "/etc/hostname"})
        if (auto v = usable(sources.file(path))) return *v;
    const std::string bytes = core::system_random_bytes(16);
    std::array<std::uint8_t, 16> raw{};
    // Reads 16 bytes whatever the string's length, so `bytes` must hold at least that many.
    std::memcpy(raw.data(), bytes.data(), raw.size());
    // The first 8 characters are the UUID's first group, 32 random bits ahead of the fixed version
    // and variant digits.
    return "node-" + core::uuid_v4_string(raw).substr(0, 8);
}

}  // namespace kelm::ha
