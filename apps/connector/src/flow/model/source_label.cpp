/*
 * Joins a label and an error text in one layout, with an Error first turned into text along with
 * its path.
 */
#include "flow/model/source_label.hpp"

#include <utility>

namespace kelm::pipeline::model {

std::string format_source_label(std::string_view label, std::string error) {
    std::string out;
    // The 2 counts the ": " between the parts.
    out.reserve(label.size() + 2 + error.size());
    out.append(label).append(": ").append(error);
    return out;
}

std::string format_source_error(std::string_view label, const Error& error) {
    return format_source_label(label, error.with_path());
}

}  // namespace kelm::pipeline::model
