// Small texts of the access checks: random identifiers from the system's
// cryptographic generator, and the decoding of query values and captured
// path parameters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::iam {

// n random bytes as URL-safe base64 without padding (9 bytes give 12
// characters, 32 give 43).
std::string random_token(std::size_t bytes);

// '+' becomes a space and "%XX" (either case) its byte; any other '%' stays.
// The bytes are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_query_value(std::string_view text);

}  // namespace kelm::iam
