// Checks of one printer definition: identity, line, link, serial framing,
// time-outs and verification, then the family's own options. Shared by
// configuration validation, the run-time printers file and the printer API.
#pragma once

#include "core/error.hpp"
#include "printer/printer_settings.hpp"

namespace kelm::printer {

// The family's own option rules; the message does not name the printer.
Result<void> validate_printer_protocol(const proto::ProtocolSettings& settings);

// Success or the first failure, always naming the printer.
Result<void> validate_printer_config(const printer::PrinterConfig& printer);

}  // namespace kelm::printer
