#include "printer/printer_checks.hpp"

namespace kelm::printer {
Result<void> validate_printer_config(const config::PrinterConfig&) {
    return {};
}
}  // namespace kelm::printer
