// Domino Ax-Series ink jet printers in Codenet: a label slot loaded into
// the print position and one external-data block for its fields; identity,
// status and FiFo setup queries.
#pragma once

#include "printer/driver/printer_driver.hpp"

namespace kelm::printer::drivers {

class DominoDriver final : public driver::PrinterDriver {
public:
    DominoDriver(char delimiter, bool fixed_response) : delimiter_(delimiter), fixed_response_(fixed_response) {}

    std::string_view name() const override { return "domino"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return true; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    boost::asio::awaitable<link::PrinterResult<void>> on_connect(link::PrinterLink& link) const override;
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    char delimiter_;
    bool fixed_response_;
};

}  // namespace kelm::printer::drivers
