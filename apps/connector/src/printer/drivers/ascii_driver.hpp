// Printers that take lines of text: each rendered command goes out with a
// terminator and, when an `ack` pattern is set, the reply line is judged
// by the `ack` and `nak` patterns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/proto/ascii_options.hpp"

namespace re2 {
class RE2;
}

namespace kelm::printer::drivers {

using ReplyPattern = std::shared_ptr<const re2::RE2>;

// Nothing for an absent pattern; `which` is "ack" or "nak".
Result<ReplyPattern> compile_reply_pattern(std::string_view which, const std::optional<std::string>& pattern);

class AsciiDriver final : public driver::PrinterDriver {
public:
    // `ack` and `nak` compiled from the options' patterns.
    AsciiDriver(proto::AsciiOptions options, ReplyPattern ack, ReplyPattern nak);

    std::string_view name() const override { return "ascii"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return true; }
    driver::ConfirmLevel confirm_level() const override {
        return ack_ ? driver::ConfirmLevel::acked : driver::ConfirmLevel::sent;
    }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    boost::asio::awaitable<link::PrinterResult<std::optional<std::string>>> exchange(link::PrinterLink& link,
                                                                                     const std::string& command,
                                                                                     const std::string& label) const;

    proto::AsciiOptions options_;
    // The terminator's printable bytes, which no value may carry.
    std::string value_excluded_;
    std::uint8_t reply_terminator_;
    ReplyPattern ack_;
    ReplyPattern nak_;
};

}  // namespace kelm::printer::drivers
