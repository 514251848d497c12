/*
 * Replaces each CR and LF with one space, so "\r\n" becomes two.
 */
#include "insight/alert_record.hpp"

namespace kelm::insight {

std::string to_single_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace kelm::insight
