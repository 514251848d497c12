// Reading bytes that should be UTF-8 but may not be (paths, decoded URL and
// query parts): invalid input is replaced, never refused.
#pragma once

#include <string>
#include <string_view>

namespace kelm::core {

// The bytes as UTF-8, each maximal ill-formed part replaced by one U+FFFD
// (the replacement rule of the Unicode standard and of WHATWG decoders).
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelm::core
