// Printer reply lines come framed: STX and ETX around the text, CR LF after
// it. Drivers strip that framing before they split a line.
#pragma once

#include <string_view>

namespace kelm::printer::driver {

// The text without STX, ETX, LF, CR and space at either end; other white
// space and those characters inside the text stay.
std::string_view trim_reply_text(std::string_view text);

}  // namespace kelm::printer::driver
