/*
 * Prepares SBPL label templates, turns jobs into the bytes to send, and reads the printer's answer
 * to ENQ. prepare_sato_template must run first, as the driver's templates are expected to hold
 * encoded literals that start with ESC A and end with ESC Z. check_job and print both go through
 * sato_plan_job, and print and status share one ENQ exchange and one list of problems. With the
 * precheck on, print asks for the status before it writes the job.
 */
#include "printer/drivers/sato_driver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "printer/drivers/job_numbers.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr char kEsc = '\x1B';
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint64_t kMaxQuantity = 999'999;
// Bounds the bytes passed over before STX, so a printer that keeps sending unrelated data still
// yields an error.
constexpr int kMaxSkipped = 32;

struct SatoPlan {
    std::string bytes;
    std::string label;
};

// After decode_code succeeds, exactly one of phase and error is set. Both view string constants
// and so outlive the reply, while the job texts are copies. job_name stays empty for the 9-byte
// reply.
struct SatoStatus {
    char code = 0;
    std::optional<std::string_view> phase;
    bool r = false, b = false, h = false;
    std::optional<std::string_view> error;
    std::string job_id;
    std::uint64_t remaining = 0;
    std::optional<std::string> job_name;
};

constexpr std::string_view kOffline = "offline";
constexpr std::string_view kWaiting = "online, waiting to receive";
constexpr std::string_view kPrinting = "printing";
constexpr std::string_view kStandby = "standby (waiting for dispenser / cutter)";
constexpr std::string_view kEditing = "analyzing / editing";

// Fills phase and flags, or the error text; false for an unknown code.
bool decode_code(char code, SatoStatus& st) {
    struct Row {
        std::string_view codes;
        std::string_view phase;
        // Flags per position: R, B, R+B, H follow "none".
        bool with_h;
    };
    // A code's index in its row picks the flags from r_of and b_of. '3' is at index 3 of the first
    // row: offline with R and B. That row's nine codes are why both arrays have nine entries; a
    // longer row would need longer arrays.
    static constexpr Row rows[] = {
        {"012345678", kOffline, true}, {"ABCDE", kWaiting, true},  {"!\"#$", kWaiting, false},
        {"GHIJK", kPrinting, true},    {"%&'(", kPrinting, false}, {"MNOPQ", kStandby, true},
        {")*+,", kStandby, false},     {"STUVW", kEditing, true},  {"-./@", kEditing, false},
    };
    static constexpr bool r_of[] = {false, true, false, true, false, false, true, false, true};
    static constexpr bool b_of[] = {false, false, true, true, false, false, false, true, true};
    for (const auto& row : rows) {
        const auto pos = row.codes.find(code);
        if (pos == std::string_view::npos) continue;
        st.phase = row.phase;
        st.r = r_of[pos];
        st.b = b_of[pos];
        st.h = row.with_h && pos == 4;
        return true;
    }
    // These codes leave phase and the flags unset, so callers must allow for a missing phase. A
    // letter that is not listed, such as 'n', counts as unknown.
    static constexpr std::pair<char, std::string_view> errors[] = {{'b', "head open"},
                                                                   {'c', "paper end"},
                                                                   {'d', "ribbon end"},
                                                                   {'e', "media error (print error)"},
                                                                   {'f', "sensor error / paper jam"},
                                                                   {'g', "head error"},
                                                                   {'h', "cutter open / cover open"},
                                                                   {'i', "card error"},
                                                                   {'j', "cutter error"},
                                                                   {'k', "other error"},
                                                                   {'l', "cutter sensor error"},
                                                                   {'m', "stacker / rewinder full"},
                                                                   {'o', "RFID tag error"},
                                                                   {'p', "RFID protect error"},
                                                                   {'q', "battery error"}};
    for (const auto& [c, text] : errors) {
        if (c == code) {
            st.error = text;
            return true;
        }
    }
    return false;
}

std::string shown_code(unsigned char c) {
    if (c == '\t') return "\\t";
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\\') return "\\\\";
    if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
    return fmt::format("\\u{{{:x}}}", c);
}

// Reads fixed positions in the bytes between STX and ETX: 0-1 job id, 2 status code, 3-8 remaining
// labels and, in the long form, 9-24 job name. In '01A000012' the id is '01', the code 'A' and the
// count field '000012'.
Result<SatoStatus> parse_sato_status(const link::Bytes& body) {
    if (body.size() != 9 && body.size() != 25) {
        return fail(fmt::format("status reply has {} bytes, expected 9 (Status 3) or 25 (Status 4)", body.size()));
    }
    SatoStatus st;
    st.code = static_cast<char>(body[2]);
    if (!decode_code(st.code, st)) {
        return fail(fmt::format("unknown status code '{}' (0x{:02X})", shown_code(body[2]), body[2]));
    }
    const auto text = [&](std::size_t from, std::size_t n) {
        return std::string_view(reinterpret_cast<const char*>(body.data()) + from, n);
    };
    // Invalid UTF-8 is replaced because this text ends up in JSON, whose dump throws on it by
    // default. An id of blanks becomes empty.
    st.job_id = std::string(core::trim_unicode(core::utf8_lossy(text(0, 2))));
    const auto remaining = text(3, 6);
    // A difference means malformed UTF-8, which is stopped here before the next message could
    // quote it. Well-formed text that is not a number is left to the number parser.
    if (core::utf8_lossy(remaining) != remaining) return fail("remaining labels are not ASCII");
    auto number = parse_job_number<std::uint64_t>(remaining);
    if (!number) return fail(fmt::format("remaining labels '{}' are not digits", remaining));
    st.remaining = *number;
    if (body.size() == 25) st.job_name = std::string(core::trim_unicode(core::utf8_lossy(text(9, 16))));
    return st;
}

// Order matters, as callers show the first entry. Code '4' gives the offline entry, then the halt.
// A nearly full buffer is not listed, so callers test b themselves.
std::vector<std::string> sato_problems(const SatoStatus& st) {
    std::vector<std::string> problems;
    if (st.error) problems.emplace_back(*st.error);
    if (st.phase == kOffline) problems.emplace_back("printer is offline");
    if (st.h) problems.emplace_back("print halt (printer is paused)");
    return problems;
}

asio::awaitable<PrinterResult<SatoStatus>> sato_enq_status(PrinterLink& link) {
    co_await link.drain();
    const std::uint8_t enq[] = {0x05};
    if (auto w = co_await link.write(enq); !w) co_return std::unexpected(w.error());
    for (int skipped = 0; skipped < kMaxSkipped; ++skipped) {
        auto b = co_await link.read_byte();
        if (!b) {
            // Silence gets a hint about the printer's setting, since a printer in another protocol
            // mode may not answer ENQ. Other link errors pass through unchanged.
            if (b.error().kind == PrinterErrorKind::timeout) {
                co_return printer_fail(
                    PrinterErrorKind::timeout,
                    b.error().message + " to ENQ (the printer's PROTOCOL setting must be Status 4 (ENQ) or Status 3)");
            }
            co_return std::unexpected(b.error());
        }
        if (*b == kNak) {
            co_return printer_fail(PrinterErrorKind::rejected,
                                   "printer answered NAK to ENQ (error state, see its display)");
        }
        if (*b != kStx) continue;
        // The limit is well above the 25 bytes of the longest valid body, so a reply of the wrong
        // length can still reach the parser and be reported with its size.
        auto body = co_await link.read_until(kEtx, 64);
        if (!body) co_return std::unexpected(body.error());
        auto parsed = parse_sato_status(*body);
        if (!parsed) co_return printer_fail(PrinterErrorKind::transport, "ENQ: " + parsed.error().message);
        co_return std::move(*parsed);
    }
    co_return printer_fail(PrinterErrorKind::transport, "no STX in the answer to ENQ");
}

}  // namespace

// Literals become the bytes to send, while placeholders stay for fill_label_template. <V>100 turns
// into ESC V100, and \< into a plain '<'.
Result<std::vector<LabelPart>> prepare_sato_template(std::string_view name, std::string_view text,
                                                     proto::PrinterEncoding encoding) {
    auto parts = parse_label_template(normalize_template_lines(text, ""));
    if (!parts) return fail(fmt::format("template '{}': {}", name, parts.error().message));
    for (auto& part : *parts) {
        auto* lit = std::get_if<std::string>(&part);
        if (!lit) continue;
        std::string converted;
        for (std::size_t i = 0; i < lit->size(); ++i) {
            const char c = (*lit)[i];
            // Tested before the bare brackets, or the escaped one would become ESC or vanish. A
            // backslash before anything else is kept as it is.
            if (c == '\\' && i + 1 < lit->size() && ((*lit)[i + 1] == '<' || (*lit)[i + 1] == '>')) {
                converted += (*lit)[++i];
            } else if (c == '<') {
                converted += kEsc;
            } else if (c != '>') {
                converted += c;
            }
        }
        auto encoded = encode_single_byte(converted, encoding);
        if (!encoded) return fail(fmt::format("template '{}': {}", name, encoded.error().message));
        *lit = std::move(*encoded);
    }
    // A template that is empty or has a placeholder at either end has no literal to test and is
    // refused. sato_plan_job relies on the final two bytes being ESC Z. The split literal matters:
    // A is a hex digit, so \x1BA would be read as one escape.
    const auto* first = parts->empty() ? nullptr : std::get_if<std::string>(&parts->front());
    const auto* last = parts->empty() ? nullptr : std::get_if<std::string>(&parts->back());
    if (!first ||
        !first->starts_with("\x1B"
                            "A") ||
        !last ||
        !last->ends_with("\x1B"
                         "Z")) {
        return fail(fmt::format("template '{}' must start with <A> and end with <Z>", name));
    }
    return std::move(*parts);
}

namespace {

// Applied to job values at fill time. Refusing control characters means that no value can bring in
// an ESC, which sato_plan_job counts on when it searches the filled text for ESC Q.
Result<std::string> sato_value_hook(std::string_view value, proto::PrinterEncoding encoding) {
    if (const auto code = first_control_character(value)) {
        return fail(fmt::format(
            "control character U+{:04X} cannot be sent in SBPL data (it would be read as a command)",
            static_cast<std::uint32_t>(*code)));
    }
    auto encoded = encode_single_byte(value, encoding);
    if (!encoded) return fail(encoded.error().message);
    // Sent already encoded: the literal text around it is encoded too.
    return std::move(*encoded);
}

// Turns a job into bytes without touching the link, so check_job and print judge a job alike. The
// result is either a form recall or a filled template.
PrinterResult<SatoPlan> sato_plan_job(const std::map<std::string, std::vector<LabelPart>>& templates,
                                      proto::PrinterEncoding encoding, const driver::JobPlan& job) {
    if (!std::holds_alternative<std::monostate>(job.counter)) {
        return printer_fail(PrinterErrorKind::invalid,
                            "sato has no counter command here: use a sequential-number field (<F>) in the template");
    }
    if (!job.message) {
        return printer_fail(PrinterErrorKind::invalid, "sato needs a message: a template name or form:NN");
    }
    auto fields = split_label_fields(job.fields, kMaxQuantity);
    if (!fields) return std::unexpected(fields.error());
    const std::string& message = *job.message;
    // The prefix is tested before the templates, so a message starting with form: is never looked
    // up as a template name.
    if (message.starts_with("form:")) {
        if (!fields->fields.empty()) {
            return printer_fail(PrinterErrorKind::invalid,
                                "a stored form overlay carries no variable fields (put them in a template that recalls "
                                "it with <\\/>NN)");
        }
        const std::string key = message.substr(5);
        // form:07 gives the key 07; form:7 fails on its length, and 00 is excluded although it is
        // two digits.
        if (key.size() != 2 || !all_digits(key) || key == "00") {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("form overlay key '{}' must be two digits 01..99", key));
        }
        return SatoPlan{sato_form_recall(key, fields->quantity),
                        fmt::format("recall form {}, quantity {}", key, fields->quantity)};
    }
    auto it = templates.find(message);
    if (it == templates.end()) {
        std::map<std::string, std::string> names;
        for (const auto& [name, parts] : templates) names.emplace(name, "");
        return std::unexpected(not_a_template_error("sato", message, names));
    }
    const LabelEscape hook = [encoding](std::string_view value) { return sato_value_hook(value, encoding); };
    auto rendered = fill_label_template(it->second, *fields, hook);
    if (!rendered) return std::unexpected(rendered.error());
    std::string text = std::move(rendered->text);
    // A template with ${quantity} already carries the number. One with its own ESC Q is accepted
    // for quantity 1 alone, since another number would have no effect on it. The rest get the
    // command added.
    if (!rendered->uses_quantity) {
        if (text.find("\x1BQ") != std::string::npos) {
            if (fields->quantity != 1) {
                return printer_fail(
                    PrinterErrorKind::invalid,
                    fmt::format("template '{}' sets its own <Q>: use <Q>${{quantity}} there to take the job quantity",
                                it->first));
            }
        } else {
            // Goes in front of the closing two-byte ESC Z: for quantity 3 the text ends in ESC Q3
            // ESC Z.
            text.insert(text.size() - 2, fmt::format("\x1BQ{}", fields->quantity));
        }
    }
    return SatoPlan{std::move(text), fmt::format("template {}, quantity {}", it->first, fields->quantity)};
}

}  // namespace

// Builds the whole plan and drops it, so a job that passes here can fail in print just for link or
// printer reasons.
PrinterResult<void> SatoDriver::check_job(const driver::JobPlan& job) const {
    auto plan = sato_plan_job(templates_, encoding_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<StepNotes>> SatoDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                            driver::PrintProgress& progress) const {
    auto plan = sato_plan_job(templates_, encoding_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    if (precheck_) {
        auto st = co_await sato_enq_status(link);
        if (!st) co_return std::unexpected(st.error());
        const auto problems = sato_problems(*st);
        if (!problems.empty()) co_return printer_fail(PrinterErrorKind::rejected, "printer not ready: " + problems[0]);
        // Tested after the problems and given the kind timeout rather than rejected, as a full
        // buffer can clear and the job can be tried again.
        if (st->b) {
            co_return printer_fail(PrinterErrorKind::timeout,
                                   "printer receive buffer is nearly full (busy), try again");
        }
        notes.push_back(fmt::format("ENQ: status {} ({})", st->code, st->phase.value_or("")));
    }
    // Set before the write, because a write that fails part-way may already have delivered some
    // bytes.
    progress.job_bytes_started = true;
    if (auto w = co_await link.write(plan->bytes); !w) co_return std::unexpected(w.error());
    notes.push_back(fmt::format("{}: sent {} bytes", plan->label, plan->bytes.size()));
    co_return notes;
}

asio::awaitable<PrinterResult<nlohmann::json>> SatoDriver::status(PrinterLink& link) const {
    auto st = co_await sato_enq_status(link);
    if (!st) co_return std::unexpected(st.error());
    const auto problems = sato_problems(*st);
    const std::string state = !problems.empty() ? problems[0] : std::string(st->phase.value_or(""));
    // ready asks for more than an empty problem list: code 'C' has no problems, but its b flag
    // makes ready false. The r flag is reported without affecting it.
    co_return nlohmann::json{{"protocol", "sato"},
                             {"status_code", std::string(1, st->code)},
                             {"ready", problems.empty() && !st->b},
                             {"state", state},
                             {"problems", problems},
                             {"phase", st->phase ? nlohmann::json(std::string(*st->phase)) : nlohmann::json(nullptr)},
                             {"ribbon_label_near_end", st->r},
                             {"buffer_near_full", st->b},
                             {"print_halt", st->h},
                             {"job_id", st->job_id},
                             {"labels_remaining", st->remaining},
                             {"job_name", st->job_name ? nlohmann::json(*st->job_name) : nlohmann::json(nullptr)}};
}

}  // namespace kelm::printer::drivers
