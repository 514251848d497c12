// The actions and data sources of the published apps in the published
// document, with the role each call needs and the input it takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apidoc/openapi_builders.hpp"

namespace re2 {
class RE2;
}

namespace kelm::apidoc {

// The first capture group of the next match of `pattern` in `input`, which
// is left just past the match; none at the end.
std::optional<std::string> regex_next_capture(std::string_view& input, const re2::RE2& pattern);

// One POST per action (/api/apps/<slug>/actions/<name>) and per data source
// (/api/apps/<slug>/data/<name>); the schema of every collection an action
// writes goes into `parts.schemas` once.
void add_app_operations(const std::vector<std::pair<std::string, json>>& apps, const json& flow,
                        const events::EventCatalogue& catalogue, const LiveNodeIds& live, DocumentParts& parts);

}  // namespace kelm::apidoc
