#include "printer/drivers/tsc_driver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "printer/drivers/label_template.hpp"

namespace kelm::printer::drivers {

namespace asio = boost::asio;
using driver::StepNotes;
using link::printer_fail;
using link::PrinterErrorKind;
using link::PrinterLink;
using link::PrinterResult;

namespace {

constexpr std::uint64_t kMaxQuantity = 999'999'999;

struct TscPlan {
    std::string bytes;
    std::string label;
};

PrinterResult<TscPlan> tsc_plan_job(const proto::TscOptions& o, const driver::JobPlan& job) {
    if (!std::holds_alternative<std::monostate>(job.counter)) {
        return printer_fail(PrinterErrorKind::invalid,
                            "tsc has no counter command: use a SERIAL / counter variable in the template");
    }
    if (!job.message) {
        return printer_fail(PrinterErrorKind::invalid, "tsc needs a message: a template name or run:PROGRAM.BAS");
    }
    const std::string& message = *job.message;
    if (message.size() >= 4 && message.starts_with("run:")) {
        if (!job.fields.empty()) {
            return printer_fail(PrinterErrorKind::invalid,
                                "a stored TSPL program takes no fields over the host link (use a template)");
        }
        const std::string program = message.substr(4);
        const bool ok =
            !program.empty() && program.size() <= 16 && std::all_of(program.begin(), program.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
            });
        if (!ok) {
            return printer_fail(
                PrinterErrorKind::invalid,
                fmt::format("stored program '{}' must be 1\u201316 letters, digits, '_', '-' or '.'", program));
        }
        return TscPlan{fmt::format("RUN \"{}\"\r\n", program), "run " + program};
    }
    auto it = o.templates.find(message);
    if (it == o.templates.end()) return std::unexpected(not_a_template_error("tsc", message, o.templates));
    auto fields = split_label_fields(job.fields, kMaxQuantity);
    if (!fields) return std::unexpected(fields.error());
    auto rendered = render_label_template(it->second, *fields, tsc_escape);
    if (!rendered) return std::unexpected(rendered.error());
    if (fields->quantity != 1 && !rendered->uses_quantity) {
        return printer_fail(
            PrinterErrorKind::invalid,
            fmt::format("template '{}' has no ${{quantity}}: write PRINT 1,${{quantity}} to take the job quantity",
                        it->first));
    }
    return TscPlan{std::move(rendered->text), fmt::format("template {}, quantity {}", it->first, fields->quantity)};
}

std::vector<std::string> tsc_problems(std::uint8_t b) {
    static constexpr std::pair<std::uint8_t, std::string_view> bits[] = {
        {0x01, "print head is open"}, {0x02, "paper jam"},         {0x04, "out of paper"},
        {0x08, "out of ribbon"},      {0x10, "printer is paused"}, {0x80, "printer reports an error"}};
    std::vector<std::string> problems;
    for (const auto& [mask, text] : bits) {
        if (b & mask) problems.emplace_back(text);
    }
    return problems;
}

asio::awaitable<PrinterResult<std::uint8_t>> tsc_status_byte(PrinterLink& link) {
    co_await link.drain();
    const std::uint8_t query[] = {0x1B, '!', '?'};
    if (auto w = co_await link.write(query); !w) co_return std::unexpected(w.error());
    auto b = co_await link.read_byte();
    if (!b) {
        if (b.error().kind == PrinterErrorKind::timeout) {
            co_return printer_fail(PrinterErrorKind::timeout, b.error().message + " to <ESC>!?");
        }
        co_return std::unexpected(b.error());
    }
    if (*b & 0x40) {
        co_return printer_fail(PrinterErrorKind::transport,
                               fmt::format("<ESC>!?: unexpected status byte 0x{:02X} (bit 6 is unused)", *b));
    }
    co_return *b;
}

}  // namespace

Result<std::string> tsc_escape(std::string_view value) {
    if (const auto code = core::first_control_code(value)) {
        return fail(fmt::format("control character U+{:04X} cannot be sent inside a TSPL string", *code));
    }
    if (value.find("\\[") != std::string_view::npos) {
        return fail("the sequence \\[ is a TSPL escape and cannot appear in a value");
    }
    std::string out;
    for (const char c : value) {
        if (c == '"') {
            out += "\\[\"]";
        } else {
            out += c;
        }
    }
    return out;
}

PrinterResult<void> TscDriver::check_job(const driver::JobPlan& job) const {
    auto plan = tsc_plan_job(options_, job);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

asio::awaitable<PrinterResult<StepNotes>> TscDriver::print(PrinterLink& link, const driver::JobPlan& job,
                                                           driver::PrintProgress& progress) const {
    auto plan = tsc_plan_job(options_, job);
    if (!plan) co_return std::unexpected(plan.error());
    StepNotes notes;
    if (options_.precheck) {
        auto b = co_await tsc_status_byte(link);
        if (!b) co_return std::unexpected(b.error());
        const auto problems = tsc_problems(*b);
        if (!problems.empty()) co_return printer_fail(PrinterErrorKind::rejected, "printer not ready: " + problems[0]);
        notes.emplace_back("<ESC>!?: ready");
    }
    progress.job_bytes_started = true;
    if (auto w = co_await link.write(plan->bytes); !w) co_return std::unexpected(w.error());
    notes.push_back(fmt::format("{}: sent {} bytes", plan->label, plan->bytes.size()));
    co_return notes;
}

asio::awaitable<PrinterResult<nlohmann::json>> TscDriver::status(PrinterLink& link) const {
    auto b = co_await tsc_status_byte(link);
    if (!b) co_return std::unexpected(b.error());
    const auto problems = tsc_problems(*b);
    const std::string state = !problems.empty() ? problems[0] : (*b & 0x20) ? "printing" : "ready";
    co_return nlohmann::json{{"protocol", "tsc"},
                             {"status_byte", fmt::format("0x{:02X}", *b)},
                             {"ready", problems.empty()},
                             {"state", state},
                             {"problems", problems},
                             {"head_open", (*b & 0x01) != 0},
                             {"paper_jam", (*b & 0x02) != 0},
                             {"out_of_paper", (*b & 0x04) != 0},
                             {"out_of_ribbon", (*b & 0x08) != 0},
                             {"paused", (*b & 0x10) != 0},
                             {"printing", (*b & 0x20) != 0}};
}

}  // namespace kelm::printer::drivers
