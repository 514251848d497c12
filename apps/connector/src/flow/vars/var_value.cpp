#include "flow/vars/var_value.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::release::vars {

namespace {

// True when the text holds a C0 or C1 control character or DEL. Bytes of an
// invalid sequence are not characters and pass; values come from UTF-8
// documents.
bool has_control_character(std::string_view value) {
    return core::first_control_code(value).has_value();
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
