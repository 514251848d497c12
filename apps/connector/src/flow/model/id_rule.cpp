/*
 * Checks names by length first and then byte by byte against fixed ASCII ranges, so the answer
 * does not depend on the locale and the bytes of a non-ASCII letter are refused.
 */
#include "flow/model/id_rule.hpp"

namespace kelm::pipeline::model {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_valid_id(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
    // The first character was checked above; for a one-character name this view is empty and the
    // loop does not run.
    for (char c : name.substr(1)) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

}  // namespace kelm::pipeline::model
