// How the instance presents its environment to the dashboard and tools:
// whether one is configured, its name, its colour and whether it is
// protected.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "release/environment_settings.hpp"

namespace kelm::release {

// {configured, name, color, protected}; without an environment the name is
// empty and the colour null. A colour left unset or blank is chosen by the
// lower-cased name, so that production always reads red and test blue.
nlohmann::json environment_info(const std::optional<EnvironmentConfig>& environment);

}  // namespace kelm::release
