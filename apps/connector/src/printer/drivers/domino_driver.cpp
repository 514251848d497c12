/*
 * Turns a print job into Codenet command frames, sends them one at a time, and reads identity,
 * status and FiFo setup back as JSON. Planning does no I/O: domino_plan_job validates the whole
 * job and builds complete frames, so check_job can refuse a job without a link, and print applies
 * the same rules before its first write. Commands and queries share one reply pattern: read a
 * single byte, then decide from it what follows. The reply parsers get frames with ESC and EOT
 * already removed. Between calls the driver keeps only its delimiter and ACK format.
 */
#include "printer/drivers/domino_driver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/job_numbers.hpp"
#include "printer/drivers/text_plan.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::Bytes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
// Bounds how many reports one call reads before it gives up, so a printer that keeps sending
// reports cannot hold a query or command forever.
constexpr int kMaxFrames = 9;
constexpr std::size_t kMaxFrame = 256;

std::string as_text(const Bytes& b) {
    return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Relies on utf8_lossy altering malformed input: if the result equals the raw bytes, nothing had
// to be replaced. The reply parsers still check for digits afterwards.
bool is_valid_utf8(const Bytes& b) {
    const std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
    return core::utf8_lossy(raw) == raw;
}

// Maps the three digits that follow a NAK to readable text. The returned view points at a string
// literal, so it stays valid after `code` is gone. A code outside the table, such as 099, gets the
// general text, so the refusal is still reported with its number.
std::string_view domino_nak_meaning(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"000", "software error"},
        {"001", "specified character set not present"},
        {"002", "invalid command header, ESC expected"},
        {"003", "unrecognised command code following ESC"},
        {"004", "unexpected characters before EOT"},
        {"005", "invalid head selector"},
        {"007", "command parameter out of permitted range"},
        {"008", "print label number out of range"},
        {"009", "syntax error"},
        {"010", "print label too long for label store"},
        {"011", "print label too long for print buffer"},
        {"012", "invalid embedded format command"},
        {"013", "invalid character in print label"},
        {"016", "cannot load label"},
        {"017", "specified print label number is invalid"},
        {"018", "label assigned to another product detector"},
        {"020", "command not implemented"},
        {"027", "command rejected, printing disabled"},
        {"050", "printer busy with auto repeat"},
        {"051", "internal printer error, command not processed"},
        {"052", "requested file could not be found"}};
    for (const auto& [c, text] : table) {
        if (c == code) return text;
    }
    return "see the Codenet NAK table (part 8)";
}

// Takes only the last two digits of a status, because the first one is the class: 108 is looked up
// as "08", giving "24 hours to sump expires".
std::string_view status_text(std::string_view two) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {{"00", "printer ready"},
                                                                              {"04", "charge circuit"},
                                                                              {"05", "solvent level"},
                                                                              {"06", "solvent empty"},
                                                                              {"07", "ink level"},
                                                                              {"08", "24 hours to sump expires"},
                                                                              {"09", "2 hours to sump expires"},
                                                                              {"10", "head purge"},
                                                                              {"11", "stroke rate"},
                                                                              {"15", "second character set"},
                                                                              {"16", "second character set"},
                                                                              {"17", "missed output strokes"},
                                                                              {"18", "ink bag"},
                                                                              {"20", "ink monitor"},
                                                                              {"21", "viscosity out of range"},
                                                                              {"22", "viscometer timed out"},
                                                                              {"23", "wrong sump installed"},
                                                                              {"24", "sump empty"},
                                                                              {"25", "sump expired"},
                                                                              {"26", "EHT supply"},
                                                                              {"27", "ink on charge electrode"},
                                                                              {"28", "phase lock"},
                                                                              {"29", "charge circuit"},
                                                                              {"30", "modulation"},
                                                                              {"31", "jet alignment"},
                                                                              {"32", "temperature"},
                                                                              {"33", "pressure"},
                                                                              {"99", "undefined alert"}};
    for (const auto& [c, text] : table) {
        if (c == two) return text;
    }
    return "see the Codenet status table (part 5)";
}

// Yields the whole plan or an error, never part of a plan. The slot selection is added before the
// data block, and print keeps that order on the wire. A job with neither message nor fields gives
// an empty plan, which is not an error.
PrinterResult<std::vector<PlannedCommand>> domino_plan_job(char delimiter, const driver::JobPlan& job) {
    std::vector<PlannedCommand> plan;
    if (job.message) {
        auto slot = parse_job_number<std::uint32_t>(*job.message);
        // `!slot` has to come first, since the comparisons dereference the result. The upper limit
        // also keeps the number within the three digits of the frame: 7 becomes "007".
        if (!slot || *slot < 1 || *slot > 255) {
            return printer_fail(
                PrinterErrorKind::invalid,
                fmt::format("domino message must be a label slot number 1-255, got '{}'", *job.message));
        }
        // The escape \x1B ends here only because P is not a hex digit. A digit or a letter from A
        // to F written directly after it would be read as part of the escape.
        plan.push_back({fmt::format("\x1BP1{:03}\x04", *slot), fmt::format("select label slot {:03}", *slot)});
    }
    if (!job.fields.empty()) {
        std::vector<std::pair<std::uint32_t, std::string>> indexed;
        for (const auto& [name, value] : job.fields) {
            // Field names count as numbers, not text, so "01" and "1" both mean index 1. The
            // duplicate check further down catches such pairs.
            auto index = parse_job_number<std::uint32_t>(name);
            if (!index || *index < 1 || *index > 16) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("domino field address must be an index 1-16, got '{}'", name));
            }
            // The delimiter is the only thing that separates fields in the block, and nothing
            // escapes it. A value containing it would move every later field one position along,
            // so it is excluded together with unprintable characters.
            if (auto ok =
                    driver::check_printable(fmt::format("field {}", *index), value, std::string_view(&delimiter, 1));
                !ok) {
                return std::unexpected(ok.error());
            }
            indexed.emplace_back(*index, value);
        }
        // Sorting serves two later steps: equal indexes become neighbours, so comparing adjacent
        // entries finds every duplicate, and the last entry holds the highest index.
        std::stable_sort(indexed.begin(), indexed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < indexed.size(); ++i) {
            if (indexed[i].first == indexed[i - 1].first) {
                return printer_fail(PrinterErrorKind::invalid,
                                    fmt::format("two fields use index {}", indexed[i].first));
            }
        }
        // Sized by the highest index, so unused positions below it stay as empty strings and later
        // fields keep their place. Fields 1=A and 3=C give "A", "", "C" and the block "A,,C".
        // back() is valid because the surrounding branch requires at least one field.
        std::vector<std::string> slots(indexed.back().first);
        for (const auto& [index, value] : indexed) slots[index - 1] = value;
        std::string block;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (i > 0) block += delimiter;
            block += slots[i];
        }
        // The block is empty only when the sole field is index 1 with an empty value; an empty
        // field 2 alone still gives one delimiter and passes. The upper limit keeps the length
        // within the four digits of the frame.
        if (block.empty() || block.size() > 1024) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("external data block is {} bytes (allowed 1-1024)", block.size()));
        }
        // The length counts the block with its delimiters, but not ESC, the OE letters or EOT:
        // "A,,C" goes out as OE0004A,,C between ESC and EOT.
        plan.push_back({fmt::format("\x1BOE{:04}{}\x04", block.size(), block),
                        fmt::format("send external data ({} field(s), {} byte(s))", job.fields.size(), block.size())});
    }
    // Counter requests are looked at last, so a bad slot or field is reported first. Returning an
    // error here drops the commands planned above; none of them has been sent yet.
    if (std::holds_alternative<driver::CounterReset>(job.counter)) {
        return printer_fail(PrinterErrorKind::invalid,
                            "domino counter reset is not supported: Codenet documents no counter command; use a field "
                            "the label reads, or reset it on the printer");
    }
    if (std::holds_alternative<driver::CounterSet>(job.counter)) {
        return printer_fail(
            PrinterErrorKind::invalid,
            "domino counter set is not supported: Codenet documents no counter command; use a field the "
            "label reads, or reset it on the printer");
    }
    return plan;
}

// Call this only once the NAK byte itself has been read. The code is exactly three bytes with no
// terminator, and as_text keeps it printable in a message even if the bytes are damaged.
asio::awaitable<PrinterResult<std::string>> read_nak_code(PrinterLink& link) {
    auto code = co_await link.read_exact(3);
    if (!code) co_return std::unexpected(code.error());
    co_return as_text(*code);
}

// Sends ESC, the identifier, "?" and EOT, then returns the first report whose body starts with
// that identifier. The identifier stays in the returned frame, and the parsers check it again.
// `id` is a view held across suspensions, so its text must outlive the await; the callers here
// pass literals.
asio::awaitable<PrinterResult<Bytes>> domino_query(PrinterLink& link, std::string_view id) {
    // Has to run before the write: afterwards it could sweep away the answer as well.
    co_await link.drain();
    const std::string command = fmt::format("\x1B{}?\x04", id);
    if (auto w = co_await link.write(command); !w) co_return std::unexpected(w.error());
    for (int i = 0; i < kMaxFrames; ++i) {
        auto b = co_await link.read_byte();
        if (!b) co_return std::unexpected(b.error());
        if (*b == kEsc) {
            auto frame = co_await link.read_until(kEot, kMaxFrame);
            if (!frame) co_return std::unexpected(frame.error());
            // A report on another subject is skipped but uses up one of the allowed frames. While
            // waiting for "1C", for example, a body of "1000" does not match and the loop reads
            // on.
            if (std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()).starts_with(id)) {
                co_return std::move(*frame);
            }
            continue;
        }
        if (*b == kNak) {
            auto code = co_await read_nak_code(link);
            if (!code) co_return std::unexpected(code.error());
            co_return printer_fail(PrinterErrorKind::rejected,
                                   fmt::format("{}?: NAK {} ({})", id, *code, domino_nak_meaning(*code)));
        }
        // A query is answered by a report or a NAK, so even an ACK ends up here as a transport
        // error.
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("{}?: unexpected byte 0x{:02X} in reply", id, *b));
    }
    co_return printer_fail(PrinterErrorKind::transport, fmt::format("{}?: no matching reply", id));
}

// Sends one planned frame and succeeds only on an ACK. A report that arrives first is read through
// to its EOT, since its body bytes would otherwise be taken for the answer. A NAK becomes
// `rejected` and a reply that does not fit becomes `transport`, so callers can tell a refusal by
// the printer from a broken exchange.
asio::awaitable<PrinterResult<void>> domino_send_command(PrinterLink& link, const PlannedCommand& command,
                                                         bool fixed_response) {
    co_await link.drain();
    if (auto w = co_await link.write(command.bytes); !w) co_return std::unexpected(w.error());
    for (int i = 0; i < kMaxFrames; ++i) {
        auto b = co_await link.read_byte();
        if (!b) co_return std::unexpected(b.error());
        if (*b == kEsc) {
            // An unsolicited report between the command and its answer.
            if (auto report = co_await link.read_until(kEot, kMaxFrame); !report)
                co_return std::unexpected(report.error());
            continue;
        }
        if (*b == kNak) {
            auto code = co_await read_nak_code(link);
            if (!code) co_return std::unexpected(code.error());
            co_return printer_fail(PrinterErrorKind::rejected,
                                   fmt::format("{}: NAK {} ({})", command.label, *code, domino_nak_meaning(*code)));
        }
        if (*b == kAck) {
            // Without fixed_response the single ACK byte is the entire answer. With it, three more
            // bytes must arrive and must be ASCII zeros, so a bare ACK does not count as success.
            if (!fixed_response) co_return PrinterResult<void>{};
            auto rest = co_await link.read_exact(3);
            if (!rest) co_return std::unexpected(rest.error());
            if (*rest == Bytes{'0', '0', '0'}) co_return PrinterResult<void>{};
            co_return printer_fail(
                PrinterErrorKind::transport,
                fmt::format("{}: fixed-length ACK should be 06 30 30 30, got 06 {:02X} {:02X} {:02X}", command.label,
                            (*rest)[0], (*rest)[1], (*rest)[2]));
        }
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("{}: unexpected byte 0x{:02X} instead of ACK/NAK", command.label, *b));
    }
    // The 9 in this text is written out by hand and has to change together with kMaxFrames.
    co_return printer_fail(PrinterErrorKind::transport, fmt::format("{}: no ACK/NAK within 9 frames", command.label));
}

// Expects "A" and eleven digits. "A12345678901" gives printer_type "12", firmware_part "34567" and
// firmware_issue "89"; the last two digits count towards the length but are not reported.
Result<nlohmann::json> domino_identity_reply(const Bytes& frame) {
    if (!is_valid_utf8(frame)) return fail("identity reply is not ASCII");
    const std::string text = as_text(frame);
    if (text.empty() || text[0] != 'A') return fail("identity reply does not start with 'A'");
    const std::string rest = text.substr(1);
    if (rest.size() != 11 || !all_digits(rest)) return fail(fmt::format("identity reply is not 11 digits: '{}'", rest));
    return nlohmann::json{{"printer_type", rest.substr(0, 2)},
                          {"firmware_part", rest.substr(2, 5)},
                          {"firmware_issue", rest.substr(7, 2)}};
}

// Checks the complete frame before the first write to `out`, so a failure leaves the object as it
// was. "1C10812345" splits into status "108", jet 1 and time "23:45".
Result<void> domino_status_reply(const Bytes& frame, nlohmann::json& out) {
    if (!is_valid_utf8(frame)) return fail("status reply is not ASCII");
    const std::string text = as_text(frame);
    if (!text.starts_with("1C")) return fail(fmt::format("status reply does not start with '1C': '{}'", text));
    const std::string rest = text.substr(2);
    if (rest.size() != 8 || !all_digits(rest)) {
        return fail(fmt::format("status reply is not sss+jet+HHMM digits: '{}'", rest));
    }
    const std::string status = rest.substr(0, 3);
    const char cls = status[0];
    out["status"] = status;
    // The input is known to be digits by now, so "undefined" covers the classes 3 to 9.
    out["status_class"] = cls == '0'   ? "normal"
                          : cls == '1' ? "warning"
                          : cls == '2' ? "printing_inhibited"
                                       : "undefined";
    out["status_text"] = status_text(std::string_view(status).substr(1));
    // Narrower than the class: "004" is in class "normal" but is not ready, because only "000"
    // counts.
    out["ready"] = status == "000";
    out["ink_jet"] = rest[3] - '0';
    out["status_time"] = rest.substr(4, 2) + ":" + rest.substr(6, 2);
    return {};
}

// A malformed identity is reported as a transport error, the same kind as a failed exchange,
// because the printer did answer but not in the expected form.
asio::awaitable<PrinterResult<nlohmann::json>> identity(PrinterLink& link) {
    auto frame = co_await domino_query(link, "A");
    if (!frame) co_return std::unexpected(frame.error());
    auto parsed = domino_identity_reply(*frame);
    if (!parsed) co_return printer_fail(PrinterErrorKind::transport, "identity: " + parsed.error().message);
    co_return std::move(*parsed);
}

}  // namespace

// Runs the planner that print uses and discards the commands, so both refuse the same jobs with
// the same messages.
PrinterResult<void> DominoDriver::check_job(const driver::JobPlan& job) const {
    auto plan = domino_plan_job(delimiter_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

// The identity itself is not kept. What matters is that the peer answers the query with a
// well-formed reply; otherwise the connection attempt fails.
asio::awaitable<PrinterResult<void>> DominoDriver::on_connect(PrinterLink& link) const {
    auto id = co_await identity(link);
    if (!id) co_return std::unexpected(id.error());
    co_return PrinterResult<void>{};
}

asio::awaitable<PrinterResult<StepNotes>> DominoDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                              driver::PrintProgress& progress) const {
    auto plan = domino_plan_job(delimiter_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    // Set before the first write, so a job that fails during its very first command already counts
    // as started. It stays false for an empty plan, where nothing is sent.
    progress.job_bytes_started = !plan->empty();
    for (const auto& command : *plan) {
        // Each command waits for its own ACK, and the first failure ends the job. Commands
        // acknowledged before that are not undone: a refused data block leaves the slot selection
        // accepted.
        if (auto ok = co_await domino_send_command(link, command, fixed_response_); !ok) {
            co_return std::unexpected(ok.error());
        }
        notes.push_back(command.label + ": ACK");
    }
    co_return notes;
}

// Builds on the object returned by identity and adds the status fields to it. Identity and status
// are both required, and a failure in either one fails the whole call.
asio::awaitable<PrinterResult<nlohmann::json>> DominoDriver::status(PrinterLink& link) const {
    auto out = co_await identity(link);
    if (!out) co_return std::unexpected(out.error());
    (*out)["protocol"] = "domino";
    auto frame = co_await domino_query(link, "1C");
    if (!frame) co_return std::unexpected(frame.error());
    if (auto ok = domino_status_reply(*frame, *out); !ok) {
        co_return printer_fail(PrinterErrorKind::transport, "status: " + ok.error().message);
    }
    // The FiFo setup is extra: a printer that does not answer still has a status.
    if (auto fifo = co_await domino_query(link, "OP"); fifo) (*out)["fifo_config"] = as_text(*fifo);
    co_return std::move(*out);
}

}  // namespace kelm::printer::drivers
