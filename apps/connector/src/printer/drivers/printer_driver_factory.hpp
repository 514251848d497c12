// Turning a printer definition into its protocol driver: every rule of the
// protocol settings, templates and reply patterns included, then the
// driver built from the checked settings.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/printer_settings.hpp"
#include "printer/proto/printer_protocol.hpp"

namespace kelm::printer::drivers {

// The first failing rule's message (not naming the printer), or the driver.
Result<std::unique_ptr<driver::PrinterDriver>> build_printer_driver(const proto::ProtocolSettings& settings);

// The driver of a checked definition, shared by its worker; the message
// names the printer.
Result<std::shared_ptr<const driver::PrinterDriver>> make_printer_driver(const PrinterConfig& printer);

// Every check of a definition in order, the protocol's last; the message
// names the printer.
Result<void> validate_printer_definition(const PrinterConfig& printer);

}  // namespace kelm::printer::drivers
