#include "printer/drivers/zebra_driver.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "printer/driver/reply_text.hpp"
#include "printer/drivers/job_numbers.hpp"
#include "printer/drivers/label_template.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::uint64_t kMaxQuantity = 99'999'999;
constexpr std::size_t kMaxValue = 3072;
constexpr unsigned kMaxFieldNumber = 9999;

struct ZebraPlan {
    std::string bytes;
    std::string label;
};

struct HostStatus {
    std::uint64_t labels_remaining = 0;
    char print_mode = '0';
    std::uint32_t label_length = 0;
    std::uint32_t formats_in_buffer = 0;
    std::uint32_t graphics_stored = 0;
    bool paper_out = false, pause = false, buffer_full = false, partial_format = false, corrupt_ram = false;
    bool under_temperature = false, over_temperature = false, head_up = false, ribbon_out = false;
    bool thermal_transfer = false, label_waiting = false;
};

bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool any_high_value(const JobFields& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const auto& f) { return has_high_byte(f.second); });
}

std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool contains_upper(std::string_view text, std::string_view what) {
    return core::ascii_upper(text).find(what) != std::string::npos;
}

PrinterResult<ZebraPlan> plan_template(const std::string& name, const std::string& text, const LabelFields& fields) {
    auto rendered = render_label_template(text, fields, zebra_escape);
    if (!rendered) return std::unexpected(rendered.error());
    std::string out = std::move(rendered->text);
    if (any_high_value(fields.fields) && !contains_upper(out, "^CI")) out.insert(3, "^CI28");
    if (!rendered->uses_quantity) {
        if (contains_upper(out, "^PQ")) {
            if (fields.quantity != 1) {
                return printer_fail(
                    PrinterErrorKind::invalid,
                    fmt::format("template '{}' sets its own ^PQ: use ${{quantity}} there to take the job quantity",
                                name));
            }
        } else {
            out.insert(out.size() - 3, fmt::format("^PQ{}", fields.quantity));
        }
    }
    return ZebraPlan{std::move(out), fmt::format("template {}, quantity {}", name, fields.quantity)};
}

PrinterResult<ZebraPlan> plan_stored_format(const std::string& drive_setting, const std::string& message,
                                            const LabelFields& fields) {
    std::string drive;
    std::string name;
    if (const auto colon = message.find(':'); colon != std::string::npos) {
        drive = core::ascii_upper(std::string_view(message).substr(0, colon)) + ":";
        name = message.substr(colon + 1);
    } else {
        drive = core::ascii_upper(drive_setting);
        name = message;
    }
    const char* reason = nullptr;
    if (drive != "R:" && drive != "E:" && drive != "B:" && drive != "A:") {
        reason = "device must be R:, E:, B: or A:";
    } else if (const auto dot = name.find('.'); dot != std::string::npos) {
        if (name.size() < 4 || dot != name.size() - 4 || core::ascii_upper(name.substr(dot)) != ".ZPL") {
            reason = "extension must be .ZPL";
        } else {
            name.resize(dot);
        }
    }
    if (!reason && (name.empty() || name.size() > 16 || !std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                    }))) {
        reason = "invalid name";
    }
    if (reason) {
        return printer_fail(PrinterErrorKind::invalid,
                            fmt::format("stored format '{}': {} (expected [drive:]name[.ZPL], name 1\u201316 letters, "
                                        "digits or '_')",
                                        message, reason));
    }
    const std::string path = drive + name + ".ZPL";
    std::string out = "^XA";
    if (any_high_value(fields.fields)) out += "^CI28";
    out += "^XF" + path + "^FS";
    for (const auto& [field, value] : fields.fields) {
        auto number = all_digits(field) ? parse_job_number<std::uint32_t>(field) : std::nullopt;
        if (!number || *number > kMaxFieldNumber) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("field '{}': a stored format field is a ^FN number 0..{} (map the field to "
                                            "one, or use a template)",
                                            field, kMaxFieldNumber));
        }
        if (char_count(value) > kMaxValue) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("field ^FN{}: value is longer than {} characters", *number, kMaxValue));
        }
        out += fmt::format("^FN{}", *number);
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b <= 0x7E && c != '^' && c != '~';
        });
        out += plain ? "^FD" + value : "^FH^FD" + zpl_hex_escape(value);
        out += "^FS";
    }
    out += fmt::format("^PQ{}^XZ", fields.quantity);
    return ZebraPlan{std::move(out),
                     fmt::format("recall {}, {} fields, quantity {}", path, fields.fields.size(), fields.quantity)};
}

PrinterResult<ZebraPlan> zebra_plan_job(const proto::ZebraOptions& o, const driver::JobPlan& job) {
    if (!std::holds_alternative<std::monostate>(job.counter)) {
        return printer_fail(PrinterErrorKind::invalid,
                            "zebra has no counter command: put a ^SN serial field in the format");
    }
    if (!job.message) {
        return printer_fail(PrinterErrorKind::invalid,
                            "zebra needs a message: a template name or a stored format name");
    }
    auto fields = split_label_fields(job.fields, kMaxQuantity);
    if (!fields) return std::unexpected(fields.error());
    if (auto it = o.templates.find(*job.message); it != o.templates.end()) {
        return plan_template(it->first, it->second, *fields);
    }
    return plan_stored_format(o.drive, *job.message, *fields);
}

std::vector<std::string> split_pieces(std::string_view line) {
    line = driver::trim_reply_text(line);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto comma = line.find(',', start);
        pieces.emplace_back(core::trim_unicode(line.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces;
}

Result<HostStatus> decode_host_status(const std::vector<std::string>& lines) {
    const auto s1 = split_pieces(lines[0]);
    const auto s2 = split_pieces(lines[1]);
    const auto s3 = split_pieces(lines[2]);
    if (s1.size() != 12) return fail(fmt::format("~HS string 1 has {} fields, expected 12", s1.size()));
    if (s2.size() != 11) return fail(fmt::format("~HS string 2 has {} fields, expected 11", s2.size()));
    if (s3.size() != 2) return fail(fmt::format("~HS string 3 has {} fields, expected 2", s3.size()));
    HostStatus st;
    std::optional<Error> failure;
    auto flag = [&](bool& out, std::string_view what, const std::string& piece) {
        if (failure) return;
        if (piece == "0" || piece == "1") {
            out = piece == "1";
        } else {
            failure = Error(fmt::format("~HS {} flag is '{}', expected 0 or 1", what, piece));
        }
    };
    auto number = [&](auto& out, std::string_view what, const std::string& piece) {
        if (failure) return;
        std::string_view digits = piece;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        auto parsed = all_digits(digits) ? parse_job_number<std::uint64_t>(digits) : std::nullopt;
        if (!parsed) {
            failure = Error(fmt::format("~HS {} is '{}', expected digits", what, piece));
            return;
        }
        out = static_cast<std::remove_reference_t<decltype(out)>>(*parsed);
    };
    flag(st.paper_out, "paper out", s1[1]);
    flag(st.pause, "pause", s1[2]);
    number(st.label_length, "label length", s1[3]);
    number(st.formats_in_buffer, "formats in receive buffer", s1[4]);
    flag(st.buffer_full, "buffer full", s1[5]);
    flag(st.partial_format, "partial format", s1[7]);
    flag(st.corrupt_ram, "corrupt RAM", s1[9]);
    flag(st.under_temperature, "under temperature", s1[10]);
    flag(st.over_temperature, "over temperature", s1[11]);
    flag(st.head_up, "head up", s2[2]);
    flag(st.ribbon_out, "ribbon out", s2[3]);
    flag(st.thermal_transfer, "thermal transfer mode", s2[4]);
    if (!failure && s2[5].empty()) failure = Error("~HS print mode is empty");
    if (!failure) st.print_mode = s2[5][0];
    flag(st.label_waiting, "label waiting", s2[7]);
    number(st.labels_remaining, "labels remaining", s2[8]);
    number(st.graphics_stored, "graphics stored", s2[10]);
    if (failure) return std::unexpected(*failure);
    return st;
}

asio::awaitable<PrinterResult<HostStatus>> zebra_host_status(PrinterLink& link) {
    co_await link.drain();
    if (auto w = co_await link.write(std::string_view("~HS")); !w) co_return std::unexpected(w.error());
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        auto line = co_await link.read_until('\n', 256);
        if (!line) {
            if (line.error().kind == PrinterErrorKind::timeout) {
                co_return printer_fail(PrinterErrorKind::timeout,
                                       line.error().message +
                                           " to ~HS (a Zebra printer stays silent while media out, ribbon out, head "
                                           "open or too hot)");
            }
            co_return std::unexpected(line.error());
        }
        lines.push_back(core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(line->data()), line->size())));
    }
    auto decoded = decode_host_status(lines);
    if (!decoded) co_return printer_fail(PrinterErrorKind::transport, "~HS: " + decoded.error().message);
    co_return *decoded;
}

std::vector<std::string> zebra_problems(const HostStatus& st) {
    std::vector<std::string> problems;
    if (st.head_up) problems.emplace_back("print head is open");
    if (st.paper_out) problems.emplace_back("out of media (paper out)");
    if (st.thermal_transfer && st.ribbon_out) problems.emplace_back("out of ribbon");
    if (st.pause) problems.emplace_back("printer is paused");
    if (st.over_temperature) problems.emplace_back("print head over temperature");
    return problems;
}

std::string_view print_mode_name(char mode) {
    switch (mode) {
        case '0': return "rewind";
        case '1': return "peel-off";
        case '2': return "tear-off";
        case '3': return "cutter";
        case '4': return "applicator";
        case '5': return "delayed cut";
        case '6': return "linerless peel";
        case '7': return "linerless rewind";
        case '8': return "partial cutter";
        case '9': return "RFID";
        case 'A': return "kiosk cutstream";
        case 'K': return "kiosk";
        case 'S': return "kiosk cutstream";
        default: return "unknown";
    }
}

}  // namespace

Result<std::string> zebra_escape(std::string_view value) {
    if (char_count(value) > kMaxValue) {
        return fail(fmt::format("value is longer than {} characters (the printer truncates ^FD data)", kMaxValue));
    }
    return zpl_hex_escape(value);
}

std::string zpl_hex_escape(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E && c != '^' && c != '_' && c != '~') {
            out += c;
        } else {
            out += fmt::format("_{:02X}", b);
        }
    }
    return out;
}

PrinterResult<void> ZebraDriver::check_job(const driver::JobPlan& job) const {
    auto plan = zebra_plan_job(options_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<StepNotes>> ZebraDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                             driver::PrintProgress& progress) const {
    auto plan = zebra_plan_job(options_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    if (options_.precheck) {
        auto st = co_await zebra_host_status(link);
        if (!st) co_return std::unexpected(st.error());
        const auto problems = zebra_problems(*st);
        if (!problems.empty()) co_return printer_fail(PrinterErrorKind::rejected, "printer not ready: " + problems[0]);
        if (st->buffer_full) {
            co_return printer_fail(PrinterErrorKind::timeout, "printer receive buffer is full (busy), try again");
        }
        notes.emplace_back("~HS: ready");
    }
    progress.job_bytes_started = true;
    if (auto w = co_await link.write(plan->bytes); !w) co_return std::unexpected(w.error());
    notes.push_back(fmt::format("{}: sent {} bytes", plan->label, plan->bytes.size()));
    if (!options_.confirm) co_return notes;

    auto ex = co_await asio::this_coro::executor;
    const auto deadline = core::steady_after(options_.confirm_timeout_ms);
    int idle_polls = 0;
    for (;;) {
        asio::steady_timer pause(ex, core::steady_span(options_.confirm_poll_ms));
        co_await pause.async_wait(asio::use_awaitable);
        auto st = co_await zebra_host_status(link);
        if (!st) {
            co_return printer_fail(PrinterErrorKind::rejected,
                                   "print not confirmed, the job is already in the printer: " + st.error().message);
        }
        const auto problems = zebra_problems(*st);
        if (!problems.empty()) {
            co_return printer_fail(PrinterErrorKind::rejected,
                                   fmt::format("print not completed: {} ({} labels remaining; the job stays in the "
                                               "printer)",
                                               problems[0], st->labels_remaining));
        }
        if (st->labels_remaining != 0 || st->formats_in_buffer != 0 || st->partial_format) {
            idle_polls = 0;
        } else if (++idle_polls == 2) {
            notes.emplace_back("print confirmed: 0 labels remaining");
            co_return notes;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return printer_fail(
                PrinterErrorKind::rejected,
                fmt::format("print not confirmed within {}ms: {} labels remaining, {} formats buffered",
                            options_.confirm_timeout_ms, st->labels_remaining, st->formats_in_buffer));
        }
    }
}

asio::awaitable<PrinterResult<nlohmann::json>> ZebraDriver::status(PrinterLink& link) const {
    auto st = co_await zebra_host_status(link);
    if (!st) co_return std::unexpected(st.error());
    const auto problems = zebra_problems(*st);
    std::string state;
    if (!problems.empty()) {
        state = problems[0];
    } else if (st->buffer_full) {
        state = "receive buffer full";
    } else if (st->labels_remaining == 0 && st->formats_in_buffer == 0 && !st->partial_format) {
        state = "ready";
    } else {
        state = "printing";
    }
    co_return nlohmann::json{{"protocol", "zebra"},
                             {"ready", problems.empty() && !st->buffer_full},
                             {"state", state},
                             {"problems", problems},
                             {"paper_out", st->paper_out},
                             {"paused", st->pause},
                             {"head_open", st->head_up},
                             {"ribbon_out", st->ribbon_out},
                             {"thermal_transfer", st->thermal_transfer},
                             {"buffer_full", st->buffer_full},
                             {"over_temperature", st->over_temperature},
                             {"under_temperature", st->under_temperature},
                             {"corrupt_ram", st->corrupt_ram},
                             {"formats_in_buffer", st->formats_in_buffer},
                             {"labels_remaining", st->labels_remaining},
                             {"label_length_dots", st->label_length},
                             {"print_mode", print_mode_name(st->print_mode)},
                             {"label_waiting", st->label_waiting},
                             {"graphics_stored", st->graphics_stored}};
}

}  // namespace kelm::printer::drivers
