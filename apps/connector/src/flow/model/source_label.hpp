// A settings error of a polled source with the source's label in front, so
// that the operator sees which source of the flow is at fault.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::pipeline::model {

// "{label}: {error}".
std::string format_source_label(std::string_view label, std::string error);
// The same for a reading error, written as users see it (with its path).
std::string format_source_error(std::string_view label, const Error& error);

}  // namespace kelm::pipeline::model
