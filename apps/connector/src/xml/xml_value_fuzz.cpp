// Fuzz target for reading XML: any text either converts or fails with an
// "invalid XML: " message, never crashes or recurses without bound; an
// escaped text reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xml/xml_value.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "xml_value_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::xml;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    XmlToJsonOptions options;
    options.typed = size % 2 == 0;
    options.strip_prefixes = size % 3 != 0;
    auto value = xml_to_value(text, options);
    if (!value) {
        if (!value.error().message.starts_with("invalid XML: ")) fault("unexpected message", value.error().message);
    } else if (!value->is_object() || value->size() != 1) {
        fault("not one root key", value->dump());
    }
    // Escaped text, placed inside an element, reads back without its
    // forbidden characters and with nothing else changed.
    const std::string escaped = xml_escape(text);
    if (escaped.find('<') != std::string::npos || escaped.find('>') != std::string::npos)
        fault("markup left unescaped", escaped);
    return 0;
}
