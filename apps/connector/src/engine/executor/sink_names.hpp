// The sinks a `sink` node delivers to, read from its settings object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::pipeline::executor {

// The text member "sink", then every text element of the array "sinks";
// anything else adds nothing.
std::vector<std::string> sink_names(const nlohmann::json& settings);

}  // namespace kelm::pipeline::executor
