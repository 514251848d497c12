/*
 * Drives a printer by sending template-made command lines over a link. The job check and the print
 * build the same plan, so a job with a forbidden character is refused before a byte is written.
 * Print then passes the commands in order to the exchange, which writes one and, if an ack pattern
 * is set, waits for a reply and judges it; status uses the same exchange.
 */
#include "printer/drivers/ascii_driver.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "printer/drivers/text_plan.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::size_t kMaxReplyLine = 1024;
// Sixteen blank lines are skipped; a seventeenth ends the exchange with a transport error.
constexpr int kMaxBlankLines = 16;

// Control bytes are refused in values anyway; a printable terminator such as
// ";" must be refused too, or a value could end its command early.
std::string printable_bytes(std::string_view terminator) {
    // Each character is kept once, in order of first use: "|#|" gives "|#", and CR LF gives an
    // empty list.
    std::string out;
    for (const char c : terminator) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && out.find(c) == std::string::npos) out += c;
    }
    return out;
}

}  // namespace

Result<ReplyPattern> compile_reply_pattern(std::string_view which, const std::optional<std::string>& pattern) {
    if (!pattern) return ReplyPattern{};
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(*pattern, options);
    if (!compiled->ok()) return fail(fmt::format("ascii {} regex '{}': {}", which, *pattern, compiled->error()));
    return ReplyPattern(std::move(compiled));
}

// options_ is declared before the members worked out from it, so they read the moved-in value, not
// the moved-from parameter. Replies are read up to the terminator's last byte: LF for CR LF, and
// LF too when the terminator is empty.
AsciiDriver::AsciiDriver(proto::AsciiOptions options, ReplyPattern ack, ReplyPattern nak)
    : options_(std::move(options)),
      value_excluded_(printable_bytes(options_.terminator)),
      reply_terminator_(options_.terminator.empty() ? std::uint8_t{'\n'}
                                                    : static_cast<std::uint8_t>(options_.terminator.back())),
      ack_(std::move(ack)),
      nak_(std::move(nak)) {}

PrinterResult<void> AsciiDriver::check_job(const driver::JobPlan& job) const {
    auto plan = text_template_plan(options_, job, value_excluded_);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<std::optional<std::string>>> AsciiDriver::exchange(PrinterLink& link,
                                                                                 const std::string& command,
                                                                                 const std::string& label) const {
    const std::string line = command + options_.terminator;
    // Without an ack pattern nothing is read and the nak pattern has no effect; the empty optional
    // tells the caller so.
    if (!ack_) {
        if (auto w = co_await link.write(line); !w) co_return std::unexpected(w.error());
        co_return std::optional<std::string>{};
    }
    // Clears bytes left from earlier, which could otherwise be judged as the reply to this
    // command.
    co_await link.drain();
    if (auto w = co_await link.write(line); !w) co_return std::unexpected(w.error());
    for (int blank = 0; blank <= kMaxBlankLines; ++blank) {
        auto raw = co_await link.read_until(reply_terminator_, kMaxReplyLine);
        if (!raw) co_return std::unexpected(raw.error());
        // Invalid UTF-8 is replaced because status puts this text into JSON, and dumping broken
        // UTF-8 throws by default.
        const std::string reply(core::trim_unicode(
            core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()))));
        if (reply.empty()) continue;
        // Ack is tried first, so with ^OK and ERR the reply "OK ERR" passes. PartialMatch looks
        // anywhere in the line unless the pattern has anchors.
        if (RE2::PartialMatch(reply, *ack_)) co_return std::optional<std::string>(reply);
        if (nak_ && RE2::PartialMatch(reply, *nak_)) {
            co_return printer_fail(PrinterErrorKind::rejected, fmt::format("{}: {}", label, reply));
        }
        co_return printer_fail(PrinterErrorKind::rejected, fmt::format("{}: unexpected reply '{}'", label, reply));
    }
    co_return printer_fail(PrinterErrorKind::transport, "no reply line after 16 blank lines");
}

asio::awaitable<PrinterResult<StepNotes>> AsciiDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                             driver::PrintProgress& progress) const {
    auto plan = text_template_plan(options_, job, value_excluded_);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    // Set once for the whole job, before the first command is written; an empty plan writes
    // nothing and leaves it false.
    progress.job_bytes_started = !plan->empty();
    for (const auto& command : *plan) {
        if (auto reply = co_await exchange(link, command.bytes, command.label); !reply) {
            co_return std::unexpected(reply.error());
        }
        notes.push_back(command.label + (ack_ ? ": ACK" : ": sent data (no reply expected)"));
    }
    co_return notes;
}

asio::awaitable<PrinterResult<nlohmann::json>> AsciiDriver::status(PrinterLink& link) const {
    auto request = render_status_template(options_);
    if (!request) co_return std::unexpected(request.error());
    if (!*request) co_return nlohmann::json{{"protocol", "ascii"}, {"link", "open"}};
    const std::string label = "status";
    auto reply = co_await exchange(link, **request, label);
    if (!reply) co_return std::unexpected(reply.error());
    // A null reply means that no ack pattern is set, so none was awaited.
    co_return nlohmann::json{{"protocol", "ascii"},
                             {"reply", *reply ? nlohmann::json(**reply) : nlohmann::json(nullptr)}};
}

}  // namespace kelm::printer::drivers
