// The JSON form of one printer as the API and apps see it: its settings
// with its live state beside them, members in byte order.
#pragma once

#include <nlohmann/json.hpp>

#include "printer/registry/printer_registry.hpp"

namespace kelm::printer {

// Sets "confirms" to the level's word.
void serialize_confirm_level(driver::ConfirmLevel level, nlohmann::json& object);
nlohmann::json serialize_printer_config(const PrinterSnapshot& snapshot);

}  // namespace kelm::printer
