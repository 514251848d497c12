#include "flow/vars/var_value.hpp"

#include <fmt/format.h>

namespace kelm::release::vars {

namespace {

// True when the text holds a C0 or C1 control character or DEL. Bytes of an
// invalid sequence are not characters and pass; values come from UTF-8
// documents.
bool has_control_character(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0080..U+009F are encoded C2 80 .. C2 9F.
        if (byte == 0xC2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

Result<void> check_var_value(std::string_view value) {
    if (value.size() > max_var_value_bytes)
        return fail(fmt::format("a value is at most {} bytes", max_var_value_bytes));
    if (has_control_character(value)) return fail("a value cannot contain control characters or line breaks");
    if (value.find("${") != std::string_view::npos) {
        return fail("a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the flow)");
    }
    return {};
}

}  // namespace kelm::release::vars
