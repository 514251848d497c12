/*
 * Sends templated text commands in frames closed by EOT and a checksum, and expects one ACK or NAK
 * byte for each. A job is first rendered and checked as a whole by eotsum_plan, which check_job
 * and print share, so a bad job is refused before anything is written. Jobs and status requests
 * then go through the same eotsum_exchange.
 */
#include "printer/drivers/eotsum_driver.hpp"

#include <fmt/format.h>

#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/text_plan.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

PrinterResult<std::vector<PlannedCommand>> eotsum_plan(const proto::EotsumOptions& options,
                                                       const driver::JobPlan& job) {
    auto plan = text_template_plan(options, job);
    if (!plan) return plan;
    // A control byte inside the text would end the frame early.
    for (const auto& command : *plan) {
        if (auto ok = driver::check_printable(command.label, command.bytes); !ok) return std::unexpected(ok.error());
    }
    return plan;
}

// Reads exactly one byte as the answer. A NAK means the printer refused the command, while any
// other byte counts as a transport error and is not skipped.
asio::awaitable<PrinterResult<void>> eotsum_exchange(PrinterLink& link, std::string_view text,
                                                     const std::string& label) {
    const auto frame = eotsum_frame(text);
    co_await link.drain();
    if (auto w = co_await link.write(frame); !w) co_return std::unexpected(w.error());
    auto reply = co_await link.read_byte();
    if (!reply) co_return std::unexpected(reply.error());
    if (*reply == kAck) co_return PrinterResult<void>{};
    if (*reply == kNak) co_return printer_fail(PrinterErrorKind::rejected, fmt::format("{}: NAK", label));
    co_return printer_fail(PrinterErrorKind::transport,
                           fmt::format("{}: unexpected byte 0x{:02X} instead of ACK/NAK", label, *reply));
}

}  // namespace

// The sum covers STX, the text and EOT, and is added last so that it does not include itself. "A"
// gives 02 41 04 47, since 02 + 41 + 04 = 47 in hex.
link::Bytes eotsum_frame(std::string_view text) {
    link::Bytes frame{0x02};
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back(0x04);
    std::uint8_t sum = 0;
    // The cast keeps the low eight bits, so the sum wraps: three "~" add up to 384 with STX and
    // EOT, which leaves 0x80.
    for (const auto b : frame) sum = static_cast<std::uint8_t>(sum + b);
    frame.push_back(sum);
    return frame;
}

PrinterResult<void> EotsumDriver::check_job(const driver::JobPlan& job) const {
    auto plan = eotsum_plan(options_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<StepNotes>> EotsumDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                              driver::PrintProgress& progress) const {
    auto plan = eotsum_plan(options_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    // Set ahead of the first exchange, so a failure there already counts as a started job; an
    // empty plan leaves it false.
    progress.job_bytes_started = !plan->empty();
    for (const auto& command : *plan) {
        if (auto ok = co_await eotsum_exchange(link, command.bytes, command.label); !ok) {
            co_return std::unexpected(ok.error());
        }
        notes.push_back(command.label + ": ACK");
    }
    co_return notes;
}

asio::awaitable<PrinterResult<nlohmann::json>> EotsumDriver::status(PrinterLink& link) const {
    auto request = render_status_template(options_);
    if (!request) co_return std::unexpected(request.error());
    // The outer result tells whether rendering worked, the inner value whether there is a request
    // to send. Without one nothing is written, and the answer says only that the link is open.
    if (!*request) co_return nlohmann::json{{"protocol", "eotsum"}, {"link", "open"}};
    if (auto ok = driver::check_printable("status", **request); !ok) co_return std::unexpected(ok.error());
    const std::string label = "status";
    if (auto ok = co_await eotsum_exchange(link, **request, label); !ok) co_return std::unexpected(ok.error());
    co_return nlohmann::json{{"protocol", "eotsum"}, {"ack", true}};
}

}  // namespace kelm::printer::drivers
