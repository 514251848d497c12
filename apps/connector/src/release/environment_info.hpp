// How the dashboard, the flow API and the promotion screens show the
// environment this instance serves: its name, its colour and whether it is
// protected.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "release/environment_settings.hpp"

namespace kelm::release {

// {configured, name, color, protected}. Without a section: false, "", null,
// false. With one: the configured colour unless blank, else a colour chosen
// by the lower-cased name.
nlohmann::json environment_info(const std::optional<EnvironmentConfig>& environment);

}  // namespace kelm::release
