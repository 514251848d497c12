/*
 * Turns a print job into checksummed frames and sends them one at a time, waiting for the
 * printer's answer to each. The whole job is planned before the link is touched, and check_job
 * uses the same planning as print, so both refuse the same jobs with the same message. Printing
 * opens with an optional ENQ dialog, then selects the message, sets the variables and handles the
 * counter, leaving out what the job does not ask for. Status opens with the same dialog and then
 * makes two requests whose data frames follow the ACK. The driver keeps no state between calls
 * beyond its options.
 */
#include "printer/drivers/markem_driver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/job_numbers.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::Bytes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kDc2 = 0x12;
// Message and variable numbers count from 1, and both maxima are themselves allowed.
constexpr unsigned kMaxMessage = 127;
constexpr unsigned kMaxVariable = 10;
constexpr std::size_t kMaxValue = 99;
constexpr std::size_t kCounterDigits = 9;

// A frame without a value means that its step is skipped. The number, count and label serve only
// the texts of notes and errors.
struct MarkemCommands {
    std::uint16_t message_number = 0;
    std::optional<Bytes> select_frame;
    std::size_t field_count = 0;
    std::optional<Bytes> fields_frame;
    std::string counter_label;
    std::optional<Bytes> counter_frame;
};

// Does no input or output. The first problem found ends the planning, so a job with one bad field
// yields no frames at all.
PrinterResult<MarkemCommands> markem_plan_job(std::uint8_t head, std::uint8_t jet, const driver::JobPlan& job) {
    MarkemCommands plan;
    if (job.message) {
        // The 16-bit type decides which message appears: "70000" overflows and is reported as no
        // message number, while "128" parses and is reported as out of range.
        auto number = parse_job_number<std::uint16_t>(*job.message);
        if (!number) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("message '{}' is not a library message number", *job.message));
        }
        if (*number < 1 || *number > kMaxMessage) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("message number {} outside 1..={}", *number, kMaxMessage));
        }
        plan.message_number = *number;
        // Head, then the number as 16-bit big-endian.
        const std::uint8_t payload[] = {head, static_cast<std::uint8_t>(*number >> 8),
                                        static_cast<std::uint8_t>(*number & 0xFF)};
        // Message 2 on head 1 gives payload 01 00 02 and the frame 5A 00 03 01 00 02 5A.
        plan.select_frame = markem_frame(0x5A, payload);
    }
    if (!job.fields.empty()) {
        // A value's place in this list is its variable number less one, because the frame carries
        // values by position and not by number.
        std::vector<std::string> slots;
        std::set<std::uint64_t> used;
        for (const auto& [name, value] : job.fields) {
            auto number = parse_job_number<std::uint64_t>(name);
            if (!number) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("field address '{}' is not a variable number", name));
            }
            if (*number < 1 || *number > kMaxVariable) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("field address {} outside 1..={}", *number, kMaxVariable));
            }
            if (auto ok = driver::check_printable(fmt::format("field {}", *number), value); !ok) {
                return std::unexpected(ok.error());
            }
            // The printable check above admits only ASCII, so the byte count here equals the
            // character count.
            if (value.size() > kMaxValue) {
                return printer_fail(PrinterErrorKind::invalid, fmt::format("field {}: {} characters, maximum {}",
                                                                           *number, value.size(), kMaxValue));
            }
            // "1", "01" and "+1" are different names for one variable: the
            // second would print over the first and both count as sent.
            if (!used.insert(*number).second)
                return printer_fail(PrinterErrorKind::invalid, fmt::format("two fields use variable {}", *number));
            // Grows the list but never shrinks it, so fields may come in any order. Variable 3
            // alone gives three slots, the first two empty.
            if (slots.size() < *number) slots.resize(*number);
            slots[*number - 1] = value;
        }
        Bytes payload{head};
        // Each slot stands between two DC2 bytes. An empty slot is still sent as 12 12, since
        // leaving it out would shift later values to lower variables. "L1" and "B7" on head 1 give
        // 01 12 4C 31 12 12 42 37 12.
        for (const auto& slot : slots) {
            payload.push_back(kDc2);
            payload.insert(payload.end(), slot.begin(), slot.end());
            payload.push_back(kDc2);
        }
        // Counts the job's fields and not the slots, so a job with only variable 3 is noted as one
        // field.
        plan.field_count = job.fields.size();
        plan.fields_frame = markem_frame(0x5B, payload);
    }
    // The counter commands carry the jet number where the message and field commands carry the
    // head.
    if (std::holds_alternative<driver::CounterReset>(job.counter)) {
        const std::uint8_t payload[] = {jet};
        plan.counter_label = "reset counter";
        plan.counter_frame = markem_frame(0x3A, payload);
    } else if (const auto* set = std::get_if<driver::CounterSet>(&job.counter)) {
        const auto& digits = set->digits;
        // all_of is true for an empty range, so empty text needs its own test.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return printer_fail(PrinterErrorKind::invalid, fmt::format("counter value '{}' must be digits", digits));
        }
        if (digits.size() > kCounterDigits) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("counter value '{}' has more than {} digits", digits, kCounterDigits));
        }
        Bytes payload{jet};
        // Pads on the left to nine digits: "42" gets seven zeros and becomes 000000042. The length
        // check above keeps this unsigned subtraction from wrapping.
        payload.insert(payload.end(), kCounterDigits - digits.size(), '0');
        payload.insert(payload.end(), digits.begin(), digits.end());
        plan.counter_label = "set counter";
        plan.counter_frame = markem_frame(0x51, payload);
    }
    return plan;
}

// Keeps a refusal apart from a broken exchange: NAK is reported as rejected, any other byte as a
// transport error. Errors of the link itself are passed on unchanged.
asio::awaitable<PrinterResult<void>> markem_await_ack(PrinterLink& link, const std::string& label) {
    auto reply = co_await link.read_byte();
    if (!reply) co_return std::unexpected(reply.error());
    if (*reply == kAck) co_return PrinterResult<void>{};
    if (*reply == kNak) co_return printer_fail(PrinterErrorKind::rejected, fmt::format("{}: NACK", label));
    co_return printer_fail(PrinterErrorKind::transport, fmt::format("{}: unexpected reply 0x{:02X}", label, *reply));
}

asio::awaitable<PrinterResult<void>> markem_send_command(PrinterLink& link, const std::string& label,
                                                         const Bytes& frame) {
    // Draining has to come before the write, because the next byte read is taken as the answer to
    // this command.
    co_await link.drain();
    if (auto w = co_await link.write(frame); !w) co_return std::unexpected(w.error());
    co_return co_await markem_await_ack(link, label);
}

// For commands that return data. After the ACK comes a frame built like the driver's own: id,
// 16-bit length, payload, XOR checksum. Only the payload is returned.
asio::awaitable<PrinterResult<Bytes>> markem_request(PrinterLink& link, const std::string& label, const Bytes& frame,
                                                     std::uint8_t expected) {
    if (auto sent = co_await markem_send_command(link, label, frame); !sent) co_return std::unexpected(sent.error());
    auto id = co_await link.read_byte();
    if (!id) co_return std::unexpected(id.error());
    auto len = co_await link.read_exact(2);
    if (!len) co_return std::unexpected(len.error());
    const std::size_t n = (std::size_t{(*len)[0]} << 8) | (*len)[1];
    // The length does not count the checksum, hence one more byte: a length of 00 03 reads four.
    // The whole frame is read before the id is judged, and rest is never empty, so back() below is
    // valid.
    auto rest = co_await link.read_exact(n + 1);
    if (!rest) co_return std::unexpected(rest.error());
    if (*id != expected) {
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("{}: reply id 0x{:02X}, expected 0x{:02X}", label, *id, expected));
    }
    // The checksum covers id and length as well as the payload. For 32 00 01 07 the sum is 0x34.
    std::uint8_t sum = *id ^ (*len)[0] ^ (*len)[1];
    for (std::size_t i = 0; i < n; ++i) sum ^= (*rest)[i];
    if (sum != rest->back()) {
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("{}: bad checksum 0x{:02X}, expected 0x{:02X}", label, rest->back(), sum));
    }
    rest->pop_back();
    co_return std::move(*rest);
}

// With enq off, nothing is sent and no note is made. Otherwise the printer must ACK a single ENQ
// byte before any command goes out.
asio::awaitable<PrinterResult<void>> markem_v24_dialog(PrinterLink& link, bool enq, StepNotes& notes) {
    if (!enq) co_return PrinterResult<void>{};
    co_await link.drain();
    const std::uint8_t request[] = {kEnq};
    if (auto w = co_await link.write(request); !w) co_return std::unexpected(w.error());
    auto reply = co_await link.read_byte();
    if (!reply) co_return std::unexpected(reply.error());
    if (*reply == kAck) {
        notes.emplace_back("dialog request: ACK");
        co_return PrinterResult<void>{};
    }
    if (*reply == kNak) {
        co_return printer_fail(PrinterErrorKind::rejected,
                               "printer refused the V24 dialog (security code or keyboard edit mode active)");
    }
    co_return printer_fail(PrinterErrorKind::transport,
                           fmt::format("dialog request: unexpected reply 0x{:02X}", *reply));
}

std::string_view jet_state_text(std::uint8_t code) {
    static constexpr std::string_view names[] = {"stopped",      "start-up",      "refresh",    "stability check",
                                                 "solvent feed", "nozzle unclog", "adjustment", "running"};
    // Codes from 8 up have no name and give "unknown"; the bound also keeps the index inside the
    // table.
    return code < std::size(names) ? names[code] : "unknown";
}

}  // namespace

// The checksum is the XOR of every byte before it, so an empty payload repeats the command: 3B 00
// 00 3B. The largest field payload planned here is 1 + 10 * (99 + 2) = 1011 bytes, well within the
// 16-bit length.
link::Bytes markem_frame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    Bytes frame{command, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (const auto b : frame) sum ^= b;
    frame.push_back(sum);
    return frame;
}

PrinterResult<void> MarkemDriver::check_job(const driver::JobPlan& job) const {
    auto plan = markem_plan_job(options_.head, options_.jet, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<StepNotes>> MarkemDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                              driver::PrintProgress& progress) const {
    // Planning comes before the dialog, so an invalid job returns without a byte being sent.
    auto plan = markem_plan_job(options_.head, options_.jet, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    if (auto dialog = co_await markem_v24_dialog(link, options_.enq, notes); !dialog) {
        co_return std::unexpected(dialog.error());
    }
    // Set after the dialog but before the first command. A refused dialog leaves it false; from
    // here on a failure may leave part of the job in the printer, even if only the ACK got lost.
    progress.job_bytes_started = true;
    // The pointers refer into plan, which must outlive the loop. The array order is the sending
    // order, and each label names its step in notes and errors.
    const std::pair<std::string, const std::optional<Bytes>*> steps[] = {
        {fmt::format("select message {}", plan->message_number), &plan->select_frame},
        {fmt::format("set {} field(s)", plan->field_count), &plan->fields_frame},
        {plan->counter_label, &plan->counter_frame}};
    for (const auto& [label, frame] : steps) {
        if (!*frame) continue;
        // The first failure ends the job. Steps already acknowledged are not undone, and the
        // caller gets the error without the notes.
        if (auto sent = co_await markem_send_command(link, label, **frame); !sent) {
            co_return std::unexpected(sent.error());
        }
        notes.push_back(label + ": ACK");
    }
    co_return notes;
}

asio::awaitable<PrinterResult<nlohmann::json>> MarkemDriver::status(PrinterLink& link) const {
    // Takes the dialog's note, which has no place in the status result.
    StepNotes scratch;
    if (auto dialog = co_await markem_v24_dialog(link, options_.enq, scratch); !dialog) {
        co_return std::unexpected(dialog.error());
    }
    const std::uint8_t jet[] = {options_.jet};
    // Named: gcc 12 mishandles temporaries inside a co_await expression.
    const std::string jet_label = "jet state";
    const Bytes jet_frame = markem_frame(0x32, jet);
    auto state = co_await markem_request(link, jet_label, jet_frame, 0x32);
    if (!state) co_return std::unexpected(state.error());
    // An empty payload can pass the checksum, and the first byte is read as the state code further
    // down.
    if (state->empty()) co_return printer_fail(PrinterErrorKind::transport, "jet state: empty reply");
    const std::string faults_label = "faults";
    // This request has no payload, so unlike the jet state it names no jet.
    const Bytes faults_frame = markem_frame(0x3B, {});
    auto faults = co_await markem_request(link, faults_label, faults_frame, 0x3B);
    if (!faults) co_return std::unexpected(faults.error());
    std::string hex;
    // Two hex digits per byte keep leading zeros, so 00 04 becomes "0004".
    for (const auto b : *faults) hex += fmt::format("{:02X}", b);
    const std::uint8_t code = (*state)[0];
    co_return nlohmann::json{
        {"protocol", "markem_imaje"},
        {"jet_state", jet_state_text(code)},
        {"jet_state_code", code},
        {"faults", hex},
        {"fault_free", std::all_of(faults->begin(), faults->end(), [](auto b) { return b == 0; })}};
}

}  // namespace kelm::printer::drivers
