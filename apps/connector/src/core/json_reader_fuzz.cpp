// Fuzz target for the JSON text reader: any input either reads as a value or
// fails with a positioned message, and a value read writes back to text that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "json_reader_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kelm::core::parse_json_text(text);
    if (!value) {
        if (value.error().message.find(" at line ") == std::string::npos) fault("no position", value.error().message);
        return 0;
    }
    const std::string written = kelm::core::to_json_text(*value);
    auto again = kelm::core::parse_json_text(written);
    if (!again) fault("written text does not read back", again.error().message);
    if (!kelm::core::json_equal(*value, *again)) fault("value changed in a round trip", written);
    if (kelm::core::to_json_text(*again) != written) fault("text changed in a second round trip", written);
    return 0;
}
