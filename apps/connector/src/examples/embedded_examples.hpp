// The documents of apps/connector/examples/, compiled in at build time.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace kelm::examples {

// (file name without `.json`, text), in ascending byte order of name.
std::span<const std::pair<std::string_view, std::string_view>> embedded_example_documents();

}  // namespace kelm::examples
