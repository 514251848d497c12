// Fuzz target for the output cap: any JSON value gives a text that parses;
// a fitting value comes back as its own text; otherwise the text is the cut
// object with its records, or the preview wrapper whose preview is a
// character-whole start of the value's text of at most 48,852 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/mcp/tool_output_cap.hpp"
#include "core/text.hpp"

namespace {

using kelm::api::mcp::kToolOutputCap;
using nlohmann::json;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "mcp_cap_fuzz: %s\n", what);
    std::abort();
}

// Small inputs rarely pass 48 KiB: the input's first byte repeats its value
// up to 255 times under "r", so the rounds and the wrapper are reached.
json grown(const json& value, unsigned times) {
    json out = json::object();
    out["r"] = json::array();
    for (unsigned i = 0; i < times; ++i) out["r"].push_back(value);
    out["v"] = value;
    return out;
}

void check(const json& value) {
    const std::string whole = value.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string text = kelm::api::mcp::capped_tool_text(value);
    const json back = json::parse(text, nullptr, false);
    if (back.is_discarded()) fault("the capped text does not parse");
    if (whole.size() <= kToolOutputCap) {
        if (text != whole) fault("a fitting value was changed");
        return;
    }
    if (back.is_object() && back.size() == 4 && back.contains("hint") && back.contains("preview")) {
        const auto& preview = back["preview"];
        if (!preview.is_string()) fault("a preview that is no text");
        const std::string& p = preview.get_ref<const std::string&>();
        if (p.size() > kToolOutputCap - 300) fault("a preview past its limit");
        if (!kelm::core::is_valid_utf8(p)) fault("a preview cut inside a character");
        return;
    }
    if (text.size() > kToolOutputCap) fault("a cut text past the cap");
    if (!back.is_object() || back.value("truncated", false) != true || !back["truncation"].is_array())
        fault("a cut object without its records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) return 0;
    check(value);
    check(grown(value, data[0]));
    return 0;
}
