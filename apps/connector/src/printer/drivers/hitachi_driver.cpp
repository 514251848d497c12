/*
 * Turns a print job into at most three byte commands (message recall, counter, print items) and
 * sends them in that order, each waiting for the printer's one-byte answer. hitachi_plan_job
 * validates the job and builds the commands without touching the link; check_job and print both go
 * through it, so they refuse the same jobs with the same errors. hitachi_send does one exchange
 * and leaves the meaning of a NAK to its caller. The clock query in status is answered by a frame
 * instead of a single byte and therefore has its own exchange.
 */
#include "printer/drivers/hitachi_driver.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/steady_after.hpp"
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

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kDc2 = 0x12;
constexpr std::uint8_t kNak = 0x15;
// Opens the two-byte commands that travel without STX and ETX, and follows STX in the recall and
// counter frames.
constexpr std::uint8_t kUs = 0x1F;
constexpr unsigned kMaxMessage = 2000;
constexpr unsigned kMaxItem = 100;
constexpr std::size_t kMaxItemText = 60;
// Limits the whole frame, framing bytes included. Items of 60 characters take 62 bytes each, so 48
// of them fit (2 + 48 x 62 = 2978) and 49 do not (3040).
constexpr std::size_t kMaxItemsFrame = 3000;
constexpr std::size_t kMaxCounterDigits = 20;
// Bounds the read when ETX does not arrive; a valid clock reply needs only 17 bytes after STX, ETX
// included.
constexpr std::size_t kMaxClockReply = 64;

// The commands of one job, ready to send. An empty optional means that step is skipped;
// message_number and item_count serve only to label the steps and mean something only when their
// command is present.
struct HitachiCommands {
    std::optional<Bytes> counter_command;
    std::uint16_t message_number = 0;
    std::optional<Bytes> recall_command;
    std::size_t item_count = 0;
    std::optional<Bytes> items_frame;
};

// Works on the job and options alone and stops at the first problem. Since every command is built
// before the plan is returned, a bad counter value also keeps a valid recall from being sent.
PrinterResult<HitachiCommands> hitachi_plan_job(const proto::HitachiOptions& o, const driver::JobPlan& job) {
    HitachiCommands plan;
    if (job.message) {
        auto number = parse_job_number<std::uint16_t>(*job.message);
        if (!number) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("message '{}' is not a print-data number", *job.message));
        }
        // Checked after parsing because the 16-bit type also holds 0 and numbers above the limit.
        if (*number < 1 || *number > kMaxMessage) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("message number {} outside 1..={}", *number, kMaxMessage));
        }
        plan.message_number = *number;
        // The frame carries four digits, zero-padded: message 12 becomes "0012". The 2000 limit
        // keeps every number within that width.
        const auto digits = fmt::format("{:04}", *number);
        Bytes recall{kStx, kUs, 0x20, 0x31};
        recall.insert(recall.end(), digits.begin(), digits.end());
        recall.push_back(kEtx);
        plan.recall_command = std::move(recall);
    }
    if (!job.fields.empty()) {
        // Layout: STX, then DLE, item byte and text for each field, then one ETX. Nothing gives a
        // text's length, so it ends at the next DLE or ETX.
        Bytes frame{kStx};
        std::set<std::uint16_t> used;
        for (const auto& [name, value] : job.fields) {
            auto number = parse_job_number<std::uint16_t>(name);
            if (!number) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("field address '{}' is not an item number", name));
            }
            if (*number < 1 || *number > kMaxItem) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("item number {} outside 1..={}", *number, kMaxItem));
            }
            // Control characters must be refused here: a DLE or ETX inside a value would read as
            // the start of the next item or the end of the frame.
            if (auto ok = driver::check_printable(fmt::format("item {}", *number), value, "\\{|}~"); !ok) {
                return std::unexpected(ok.error());
            }
            if (value.size() > kMaxItemText) {
                return printer_fail(PrinterErrorKind::invalid, fmt::format("item {}: {} characters, maximum {}",
                                                                           *number, value.size(), kMaxItemText));
            }
            // "1", "01" and "+1" name one item: which of two the printer
            // keeps is its own, while both would count as sent.
            if (!used.insert(*number).second)
                return printer_fail(PrinterErrorKind::invalid, fmt::format("two fields use item {}", *number));
            frame.push_back(kDle);
            // The item number is one byte offset by 0x30, not decimal text: item 1 is 0x31, item
            // 10 is 0x3A and item 100 is 0x94.
            frame.push_back(static_cast<std::uint8_t>(0x30 + *number));
            frame.insert(frame.end(), value.begin(), value.end());
        }
        frame.push_back(kEtx);
        // Needed besides the limits on each item, since fields that pass one by one can still add
        // up to too much.
        if (frame.size() > kMaxItemsFrame) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("print items frame is {} bytes, maximum {}", frame.size(), kMaxItemsFrame));
        }
        plan.item_count = job.fields.size();
        plan.items_frame = std::move(frame);
    }
    // An empty alternative leaves the counter alone. CounterSet sends its own digits, and any
    // other request, such as a reset, sends the configured start value.
    if (!std::holds_alternative<std::monostate>(job.counter)) {
        const auto* set = std::get_if<driver::CounterSet>(&job.counter);
        const std::string& value = set ? set->digits : o.counter_start;
        if (value.size() > kMaxCounterDigits || !all_digits(value)) {
            return printer_fail(PrinterErrorKind::invalid, fmt::format("{} '{}' must be 1..={} digits", "counter value",
                                                                       value, kMaxCounterDigits));
        }
        // Block 3 with value "7" gives 02 1F 2C 31 33 37 03: the block is one character, and the
        // value goes out as given, without padding.
        Bytes counter{kStx, kUs, 0x2C, 0x31, static_cast<std::uint8_t>(0x30 + o.count_block)};
        counter.insert(counter.end(), value.begin(), value.end());
        counter.push_back(kEtx);
        plan.counter_command = std::move(counter);
    }
    return plan;
}

// True for ACK, false for NAK; the caller decides what a refusal means.
asio::awaitable<PrinterResult<bool>> hitachi_send(PrinterLink& link, const std::string& label, const Bytes& bytes) {
    // Leftover input has to go before the write; otherwise an old byte would be taken as the
    // answer to this command.
    co_await link.drain();
    if (auto w = co_await link.write(bytes); !w) co_return std::unexpected(w.error());
    auto reply = co_await link.read_byte();
    // A failed read is an error, not a NAK: callers may react to a NAK with another try, but an
    // error ends their work.
    if (!reply) co_return std::unexpected(reply.error());
    if (*reply == kAck) co_return true;
    if (*reply == kNak) co_return false;
    co_return printer_fail(PrinterErrorKind::transport, fmt::format("{}: unexpected reply 0x{:02X}", label, *reply));
}

}  // namespace

// Builds the complete plan and throws it away; only the verdict matters.
PrinterResult<void> HitachiDriver::check_job(const driver::JobPlan& job) const {
    auto plan = hitachi_plan_job(options_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<void>> HitachiDriver::on_connect(PrinterLink& link) const {
    if (!options_.go_online) co_return PrinterResult<void>{};
    // Named: gcc 12 mishandles temporaries inside a co_await expression.
    const std::string label = "go online";
    // Sent bare, without STX and ETX.
    const Bytes command{kUs, 0x73};
    auto acked = co_await hitachi_send(link, label, command);
    if (!acked) co_return std::unexpected(acked.error());
    if (!*acked)
        co_return printer_fail(PrinterErrorKind::rejected, "printer refused to go online (operator screen open?)");
    co_return PrinterResult<void>{};
}

// Stops at the first step that fails, and the notes gathered so far are dropped in favour of the
// error. Steps acknowledged before that are not undone on the printer.
asio::awaitable<PrinterResult<StepNotes>> HitachiDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                               driver::PrintProgress& progress) const {
    // Planned again here, so a job that was never passed to check_job is still refused before any
    // byte is written.
    auto plan = hitachi_plan_job(options_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    // Set before the first write, so it stays true when that write or a later step fails. A
    // refused plan returns above and leaves it untouched; a job with no commands sets it to false.
    progress.job_bytes_started = plan->recall_command || plan->counter_command || plan->items_frame;
    if (plan->recall_command) {
        const auto label = fmt::format("select message {}", plan->message_number);
        auto acked = co_await hitachi_send(link, label, *plan->recall_command);
        if (!acked) co_return std::unexpected(acked.error());
        if (!*acked) co_return printer_fail(PrinterErrorKind::rejected, label + ": NAK");
        notes.push_back(label + ": ACK");
        // The printer needs time to load the recalled message.
        asio::steady_timer pause(co_await asio::this_coro::executor, core::steady_span(options_.recall_delay_ms));
        // Part of the recall step: the counter and items commands wait for it, and a job without a
        // message does not pause.
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (plan->counter_command) {
        const std::string label = "set counter";
        auto acked = co_await hitachi_send(link, label, *plan->counter_command);
        if (!acked) co_return std::unexpected(acked.error());
        if (!*acked) {
            co_return printer_fail(PrinterErrorKind::rejected,
                                   fmt::format("set counter: NAK (check count block {})", options_.count_block));
        }
        notes.emplace_back("set counter: ACK");
    }
    if (plan->items_frame) {
        const auto label = fmt::format("set {} field(s)", plan->item_count);
        auto acked = co_await hitachi_send(link, label, *plan->items_frame);
        if (!acked) co_return std::unexpected(acked.error());
        // Only this step recovers from a NAK. Answers NAK, ACK, ACK mean items refused, DC2
        // accepted, items accepted, and leave two notes: the release and the fields.
        if (!*acked) {
            // Not ready to receive: release reception, then one more try.
            const std::string release = "release reception (DC2)";
            const Bytes dc2{kDc2};
            auto released = co_await hitachi_send(link, release, dc2);
            if (!released) co_return std::unexpected(released.error());
            if (!*released) co_return printer_fail(PrinterErrorKind::rejected, release + ": NAK");
            notes.push_back(release + ": ACK");
            // The same complete frame goes out again. A second NAK is final, so the items are sent
            // at most twice.
            auto again = co_await hitachi_send(link, label, *plan->items_frame);
            if (!again) co_return std::unexpected(again.error());
            if (!*again) {
                co_return printer_fail(PrinterErrorKind::rejected,
                                       "printer rejected the print items (check item numbers/characters; printer "
                                       "shows communication warning)");
            }
        }
        notes.push_back(label + ": ACK");
    }
    co_return notes;
}

// Success needs a well-formed clock reply; a NAK is reported as an offline printer, and anything
// else as a transport error.
asio::awaitable<PrinterResult<nlohmann::json>> HitachiDriver::status(PrinterLink& link) const {
    co_await link.drain();
    const Bytes inquiry{kUs, 0x75};
    if (auto w = co_await link.write(inquiry); !w) co_return std::unexpected(w.error());
    auto first = co_await link.read_byte();
    if (!first) co_return std::unexpected(first.error());
    if (*first == kNak) co_return printer_fail(PrinterErrorKind::rejected, "printer is offline");
    if (*first != kStx) {
        co_return printer_fail(PrinterErrorKind::transport, fmt::format("status: unexpected reply 0x{:02X}", *first));
    }
    // STX is already consumed and the returned bytes leave out ETX, so a good reply starts with US
    // at index 0.
    auto reply = co_await link.read_until(kEtx, kMaxClockReply);
    if (!reply) co_return std::unexpected(reply.error());
    // 16 = US, 0x7F and 14 digits. Checking the size first is what makes the two index reads and
    // the substr calls below valid.
    if (reply->size() != 16 || (*reply)[0] != kUs || (*reply)[1] != 0x7F) {
        co_return printer_fail(PrinterErrorKind::transport, "status: not a date/time reply");
    }
    const std::string digits(reply->begin() + 2, reply->end());
    if (!all_digits(digits)) co_return printer_fail(PrinterErrorKind::transport, "status: date/time digits expected");
    // Acknowledges the clock reply, and only once it has been validated. The printer's answer is
    // not awaited, unlike after a command.
    const Bytes ack{kAck};
    if (auto w = co_await link.write(ack); !w) co_return std::unexpected(w.error());
    // Cuts the digits as 4-2-2 2:2:2, so "20260515143005" becomes "2026-05-15 14:30:05".
    co_return nlohmann::json{
        {"protocol", "hitachi"},
        {"online", true},
        {"clock", fmt::format("{}-{}-{} {}:{}:{}", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2),
                              digits.substr(8, 2), digits.substr(10, 2), digits.substr(12, 2))}};
}

}  // namespace kelm::printer::drivers
