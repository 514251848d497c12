// The line board as JSON values: members in byte order of their keys, absent
// values and floats that are not finite as null. Window instants carry a
// fraction only when it is not zero; `generated_at` keeps its three digits.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "assurance/engine/line_board.hpp"
#include "printer/registry/printer_json.hpp"

namespace kelm::assurance {

nlohmann::json line_board_to_json(const LineBoard& board);
nlohmann::json board_window_to_json(const BoardWindow& window);
nlohmann::json line_status_to_json(const BoardPrinter& printer);
nlohmann::json scanner_states_to_json(const std::vector<ScannerState>& scanners);
// The configured texts, untrimmed.
nlohmann::json shifts_to_json(const std::vector<ShiftConfig>& shifts);

}  // namespace kelm::assurance
