// Marking lasers running a host script that reads framed text commands:
// STX, the text, EOT and an 8-bit sum, each answered by ACK or NAK.
#pragma once

#include <string_view>

#include "printer/driver/printer_driver.hpp"
#include "printer/proto/eotsum_options.hpp"

namespace kelm::printer::drivers {

// STX, text, EOT, then the sum of those bytes modulo 256.
link::Bytes eotsum_frame(std::string_view text);

class EotsumDriver final : public driver::PrinterDriver {
public:
    explicit EotsumDriver(proto::EotsumOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "eotsum"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return true; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::EotsumOptions options_;
};

}  // namespace kelm::printer::drivers
