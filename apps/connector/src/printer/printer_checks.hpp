// Checks of one printer definition: identity, line, link, serial framing,
// time-outs and verification, then the family's own options. Shared by
// configuration validation, the run-time printers file and the printer API.
#pragma once

#include "config/printer_config.hpp"
#include "core/error.hpp"

namespace kelm::printer {

// Success or the first failure.
Result<void> validate_printer_config(const config::PrinterConfig& printer);

}  // namespace kelm::printer
