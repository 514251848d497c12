/*
 * Turns a confirm level into its word and gives drivers a default connect step that succeeds
 * without touching the link.
 */
#include "printer/driver/printer_driver.hpp"

namespace kelm::printer::driver {

std::string_view confirm_level_word(ConfirmLevel level) {
    switch (level) {
        case ConfirmLevel::none: return "none";
        case ConfirmLevel::sent: return "sent";
        case ConfirmLevel::acked: return "acked";
        case ConfirmLevel::printed: return "printed";
    }
    // Reached only by a value outside the enum, such as a cast 7.
    return "none";
}

boost::asio::awaitable<PrinterResult<void>> PrinterDriver::on_connect(PrinterLink& /*link*/) const {
    co_return PrinterResult<void>{};
}

}  // namespace kelm::printer::driver
