// Fuzz target for the template parser: any text either parses or fails with
// a message the caller can put a subject in front of; a parsed template
// written back as literals and `${path}` parses to the same parts, and
// renders against a record without fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flow/template/template.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "template_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelm::pipeline::Template;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Template::parse(text);
    if (!parsed) {
        if (!parsed.error().message.starts_with("has "))
            fault("message without its subject slot", parsed.error().message);
        return 0;
    }
    std::string written;
    for (const auto& part : parsed->parts()) {
        if (part.text.empty()) fault("empty part", text);
        written += part.is_placeholder() ? "${" + part.text + "}" : part.text;
    }
    auto again = Template::parse(written);
    if (!again) fault("written template does not parse", again.error().message);
    if (*again != *parsed) fault("written template parses to other parts", written);

    static const nlohmann::json record = nlohmann::json::parse(
        R"({"a": {"b": [1, "x", null, {"c": true}]}, "": "empty key", "n": 1.5, "s": "text", "e": ""})");
    const auto rendered = parsed->render(record);
    if (!rendered && rendered.error().path.empty()) fault("miss without a path", text);
    return 0;
}
