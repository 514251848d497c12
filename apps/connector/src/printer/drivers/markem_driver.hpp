// Markem-Imaje continuous ink jet printers in their V24 host protocol:
// length-prefixed frames with an XOR checksum, each answered by ACK/NAK.
#pragma once

#include <cstdint>
#include <span>

#include "printer/driver/printer_driver.hpp"
#include "printer/proto/markem_imaje_options.hpp"

namespace kelm::printer::drivers {

// Command byte, 16-bit big-endian length, payload, XOR of all before.
link::Bytes markem_frame(std::uint8_t command, std::span<const std::uint8_t> payload);

class MarkemDriver final : public driver::PrinterDriver {
public:
    explicit MarkemDriver(proto::MarkemImajeOptions options) : options_(options) {}

    std::string_view name() const override { return "markem_imaje"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::MarkemImajeOptions options_;
};

}  // namespace kelm::printer::drivers
