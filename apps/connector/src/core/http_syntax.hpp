// Syntax checks for HTTP header names and values taken from configuration
// and requests, so a bad header is refused where it is written rather than
// failing (or splitting a request) when it is sent.
#pragma once

#include <string_view>

namespace kelm::core {

// A header field name: one or more token characters (letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~). Either letter case is accepted.
bool is_valid_header_name(std::string_view name);

// A header field value: visible ASCII, bytes 0x80-0xFF, space and tab. CR,
// LF, NUL, the other controls and DEL are refused. The empty value and
// white space at either end are accepted, as the common HTTP clients do;
// they strip it when sending.
bool is_valid_header_value(std::string_view value);

}  // namespace kelm::core
