// Recognises setting, query and header names that hold secrets, so their
// values are masked before they reach logs, replies or exported documents.
#pragma once

#include <string_view>

namespace kelm::core {

// True when the name, lowered in ASCII, contains "secret", "password",
// "passwd", "token", "credential", "authorization", "private", "cookie" or
// "apikey", or is "key", or ends with "_key".
bool is_secret_key(std::string_view name);

}  // namespace kelm::core
