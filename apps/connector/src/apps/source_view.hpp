// How a component reads the entry of `sources` it names. The boards show one
// view of a source: printer status or jobs, the line board's lots.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelm::apps {

// The component's `source` when it is text.
std::optional<std::string> component_source_name(const nlohmann::json& component);
// The entry is an object whose `view` is exactly "jobs".
bool view_is_jobs(const nlohmann::json& source);
bool view_is_not_jobs(const nlohmann::json& source);
// The entry is an object whose `view` is text other than "board"; a missing
// or non-text `view` is not.
bool view_is_not_board(const nlohmann::json& source);

}  // namespace kelm::apps
