/*
 * Narrows a view from both ends past framing bytes; nothing is copied, so the result lives only as
 * long as the caller's buffer.
 */
#include "printer/driver/reply_text.hpp"

namespace kelm::printer::driver {

namespace {
bool is_framing(char c) {
    return c == 0x02 || c == 0x03 || c == '\n' || c == '\r' || c == ' ';
}
}  // namespace

std::string_view trim_reply_text(std::string_view text) {
    while (!text.empty() && is_framing(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_framing(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace kelm::printer::driver
