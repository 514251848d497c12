// Fuzz target for the YAML front end: parse any bytes as a document and read
// the whole tree as a JSON value. Errors are expected; crashes, hangs and
// sanitizer reports are faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = kelm::core::parse_yaml(text);
    if (!doc || !*doc) return 0;
    kelm::core::YamlSource src(**doc);
    (void)src.tag();
    (void)src.peek();
    auto json = src.read_json();
    (void)json;
    return 0;
}
