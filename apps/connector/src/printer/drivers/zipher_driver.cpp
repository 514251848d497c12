/*
 * Turns a print job into one text command, sends it and reads reply lines ending in CR until the
 * printer accepts or refuses it. Checking and printing build the command with the same planning
 * function, so a job that passes the check is planned the same way when it is printed. Replies do
 * not say which command they answer, so input is drained before each command; otherwise a late
 * line could be taken for the new answer.
 */
#include "printer/drivers/zipher_driver.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/job_numbers.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::size_t kMaxLine = 512;
// Lines that are not the awaited answer are skipped but still count, so an answer has to come
// within the first nine.
constexpr int kReplyLines = 9;

// The line is what goes on the wire, closing CR included; the label is the readable form used in
// notes and errors.
struct ZipherCommand {
    std::string line;
    std::string label;
};

// Has three outcomes: an error, an empty optional when there is nothing to send, or a command.
// Message BOX with field lot=A1 gives "SLA|BOX|lot=A1|" and a CR; the same field without a message
// gives "JDA|lot=A1|" and a CR. The bar is passed to the printable checks because it separates the
// parts of a command.
PrinterResult<std::optional<ZipherCommand>> zipher_plan_job(const proto::ZipherOptions& o, const driver::JobPlan& job) {
    if (job.message) {
        if (job.message->empty()) return printer_fail(PrinterErrorKind::invalid, "empty job name");
        if (auto ok = driver::check_printable("job name", *job.message, "|"); !ok) return std::unexpected(ok.error());
    }
    std::string pairs;
    std::size_t count = 0;
    for (const auto& [name, value] : job.fields) {
        if (auto ok = driver::zipher_check_field_name(name); !ok) return std::unexpected(ok.error());
        if (auto ok = driver::check_printable(fmt::format("field '{}'", name), value, "|"); !ok) {
            return std::unexpected(ok.error());
        }
        pairs += fmt::format("{}={}|", name, value);
        ++count;
    }
    // A counter is sent as one more field, so it needs a configured field name. A CounterSet
    // supplies its own digits, and any other counter request falls back to counter_start. The
    // value stays text, so 0042 keeps its zeros.
    if (!std::holds_alternative<std::monostate>(job.counter)) {
        if (!o.counter_field) return printer_fail(PrinterErrorKind::invalid, "zipher counter needs counter_field");
        const auto* set = std::get_if<driver::CounterSet>(&job.counter);
        const std::string& value = set ? set->digits : o.counter_start;
        if (auto ok = driver::check_printable("counter value", value, "|"); !ok) return std::unexpected(ok.error());
        pairs += fmt::format("{}={}|", *o.counter_field, value);
        ++count;
    }
    if (job.message) {
        return ZipherCommand{fmt::format("SLA|{}|{}\r", *job.message, pairs),
                             count == 0 ? fmt::format("select message {}", *job.message)
                                        : fmt::format("select message {} + {} field(s)", *job.message, count)};
    }
    // Only a job without a message can end up empty; a message with no fields is still a command.
    if (count == 0) return std::optional<ZipherCommand>{};
    return ZipherCommand{fmt::format("JDA|{}\r", pairs), fmt::format("set {} field(s)", count)};
}

asio::awaitable<PrinterResult<std::string>> zipher_read_line(PrinterLink& link) {
    auto raw = co_await link.read_until('\r', kMaxLine);
    if (!raw) co_return std::unexpected(raw.error());
    std::string line = core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    // When the printer ends lines with CR LF, the LF arrives at the front of the next line and
    // would spoil the comparison with ACK. A line of nothing but LFs becomes empty.
    line.erase(0, line.find_first_not_of('\n') == std::string::npos ? line.size() : line.find_first_not_of('\n'));
    co_return line;
}

// Unsigned number, one leading '+' allowed, nothing else around it.
std::optional<std::uint64_t> strict_number(std::string_view s) {
    std::string_view digits = s;
    // Only one sign is removed, so "+12" gives 12 while "++12" fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    return parse_job_number<std::uint64_t>(digits);
}

}  // namespace

PrinterResult<void> ZipherDriver::check_job(const driver::JobPlan& job) const {
    auto plan = zipher_plan_job(options_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<void>> ZipherDriver::on_connect(PrinterLink& link) const {
    // A bare CR ends whatever partial line the printer may hold.
    if (auto w = co_await link.write(std::string_view("\r")); !w) co_return std::unexpected(w.error());
    // Drops whatever the printer answers to the bare CR, so that it is not read as the reply to
    // the first command.
    co_await link.drain();
    co_return PrinterResult<void>{};
}

asio::awaitable<PrinterResult<StepNotes>> ZipherDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                              driver::PrintProgress& progress) const {
    auto plan = zipher_plan_job(options_, job);
    if (!plan) co_return std::unexpected(plan.error());
    // An empty plan succeeds with no notes and without touching the link.
    if (!*plan) co_return StepNotes{};
    const auto& command = **plan;
    co_await link.drain();
    // Set before the write, because a write that fails may already have delivered part of the
    // command.
    progress.job_bytes_started = true;
    if (auto w = co_await link.write(command.line); !w) co_return std::unexpected(w.error());
    for (int i = 0; i < kReplyLines; ++i) {
        auto line = co_await zipher_read_line(link);
        if (!line) co_return std::unexpected(line.error());
        if (*line == "ACK") co_return StepNotes{command.label + ": ACK"};
        if (*line == "ERR") co_return printer_fail(PrinterErrorKind::rejected, command.label + ": ERR");
    }
    // A transport error rather than a rejection: the printer never said no, and the job may have
    // been taken.
    co_return printer_fail(PrinterErrorKind::transport,
                           fmt::format("{}: no ACK/ERR within {} reply lines", command.label, kReplyLines));
}

asio::awaitable<PrinterResult<nlohmann::json>> ZipherDriver::status(PrinterLink& link) const {
    co_await link.drain();
    if (auto w = co_await link.write(std::string_view("GST\r")); !w) co_return std::unexpected(w.error());
    for (int i = 0; i < kReplyLines; ++i) {
        auto line = co_await zipher_read_line(link);
        if (!line) co_return std::unexpected(line.error());
        if (*line == "ERR") co_return printer_fail(PrinterErrorKind::rejected, "status: ERR");
        if (!line->starts_with("STS|")) continue;
        std::vector<std::string> parts;
        // Empty parts are kept, so positions stay fixed: "STS|3|0||12|+340" gives six parts with
        // an empty job name. At the last part bar is npos, and substr cuts the oversized length at
        // the end of the line.
        for (std::size_t start = 0;;) {
            const auto bar = line->find('|', start);
            parts.push_back(line->substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (parts.size() < 6) {
            co_return printer_fail(PrinterErrorKind::transport, fmt::format("status: not an STS line: '{}'", *line));
        }
        auto state = parse_job_number<std::uint32_t>(parts[1]);
        if (!state)
            co_return printer_fail(PrinterErrorKind::transport, fmt::format("status: bad state '{}'", parts[1]));
        auto error = parse_job_number<std::uint32_t>(parts[2]);
        if (!error) {
            co_return printer_fail(PrinterErrorKind::transport, fmt::format("status: bad error state '{}'", parts[2]));
        }
        // The position is the code, so 3 reads as running. A code past the end becomes "unknown",
        // and the number itself is still reported next to it.
        static constexpr std::string_view states[] = {"shut down", "starting up", "shutting down", "running",
                                                      "offline"};
        static constexpr std::string_view errors[] = {"none", "warnings", "faults"};
        // A count that is not a plain number is passed on as text instead of failing the whole
        // status, so readers of the JSON may meet either type.
        const auto count = [](const std::string& s) {
            auto n = strict_number(s);
            return n ? nlohmann::json(*n) : nlohmann::json(s);
        };
        co_return nlohmann::json{
            {"protocol", "zipher"},           {"state", *state < std::size(states) ? states[*state] : "unknown"},
            {"state_code", *state},           {"error_state", *error < std::size(errors) ? errors[*error] : "unknown"},
            {"error_code", *error},           {"job", parts[3]},
            {"batch_count", count(parts[4])}, {"total_count", count(parts[5])}};
    }
    co_return printer_fail(PrinterErrorKind::transport,
                           fmt::format("status: no STS reply within {} lines", kReplyLines));
}

}  // namespace kelm::printer::drivers
