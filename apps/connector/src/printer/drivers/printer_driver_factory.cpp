/*
 * Turns protocol settings into the matching driver, or into the message of the first rule they
 * break. build_printer_driver runs the option rules, then picks by settings type a branch that
 * checks templates, reply patterns or fields where there are any, and constructs the driver last.
 * Its messages leave the printer out; make_printer_driver and validate_printer_definition put the
 * id in front. The Zebra and TSC builders work on their own copy of the options because they
 * rewrite the templates.
 */
#include "printer/drivers/printer_driver_factory.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/ascii_driver.hpp"
#include "printer/drivers/domino_driver.hpp"
#include "printer/drivers/eotsum_driver.hpp"
#include "printer/drivers/hitachi_driver.hpp"
#include "printer/drivers/label_template.hpp"
#include "printer/drivers/markem_driver.hpp"
#include "printer/drivers/sato_driver.hpp"
#include "printer/drivers/text_template.hpp"
#include "printer/drivers/tsc_driver.hpp"
#include "printer/drivers/zebra_driver.hpp"
#include "printer/drivers/zipher_driver.hpp"
#include "printer/printer_checks.hpp"

namespace kelm::printer::drivers {

namespace {

using DriverResult = Result<std::unique_ptr<driver::PrinterDriver>>;

Result<void> check_text_set(const proto::TemplateSet& t) {
    return check_text_templates(t.select, t.data, t.counter, t.status);
}

// Each placeholder other than `quantity` must sit in a field whose ^FH,
// with the default '_' indicator, comes after the last ^FS before it.
Result<void> check_zebra_fields(const std::string& name, const std::vector<LabelPart>& parts) {
    std::string scan;
    for (const auto& part : parts) {
        if (const auto* lit = std::get_if<std::string>(&part)) {
            scan += *lit;
            continue;
        }
        const auto& ph = std::get<LabelPlaceholder>(part).name;
        if (ph == "quantity") {
            // A quantity is exempt from the ^FH rule, so ^PQ${quantity} passes and the scan goes
            // on as ^PQ0.
            scan += '0';
            continue;
        }
        // With no ^FS yet, the field is everything from the start. In ^FH^FDa^FS^FD${LOT} it is
        // just ^FD, so the ^FH of the closed field does not count.
        const auto last_fs = scan.rfind("^FS");
        const std::string_view field =
            last_fs == std::string::npos ? std::string_view(scan) : std::string_view(scan).substr(last_fs + 3);
        // The character after ^FH decides: '^' opens the next command, which leaves the default
        // indicator, and '_' names it outright. A ^FH directly before the placeholder fails the
        // size test and is refused.
        const auto fh = field.find("^FH");
        const bool ok =
            fh != std::string_view::npos && fh + 3 < field.size() && (field[fh + 3] == '^' || field[fh + 3] == '_');
        if (!ok) {
            return fail(fmt::format(
                "template '{}': ${{{}}} must be in a field with ^FH (default '_' indicator) before its ^FD, e.g. "
                "^FH^FD${{{}}}^FS",
                name, ph, ph));
        }
        // A control character stands in for the value, so the literals on either side cannot join
        // into a false ^FS or ^FH.
        scan += '\x01';
    }
    return {};
}

DriverResult build_zebra(proto::ZebraOptions o) {
    for (auto& [name, text] : o.templates) {
        if (auto ok = check_template_name(name); !ok) return std::unexpected(ok.error());
        // The normalized text replaces the option's own, so the driver is given the same text that
        // the checks below saw.
        text = normalize_template_lines(text, "");
        if (text.size() < 3 || !text.starts_with("^XA") || !text.ends_with("^XZ")) {
            return fail(fmt::format("template '{}' must start with ^XA and end with ^XZ", name));
        }
        auto parts = parse_label_template(text);
        if (!parts) return fail(fmt::format("template '{}': {}", name, parts.error().message));
        if (auto ok = check_zebra_fields(name, *parts); !ok) return std::unexpected(ok.error());
    }
    // Trimmed and put in upper case, so " e: " reaches the driver as "E:".
    o.drive = core::ascii_upper(core::trim_unicode(o.drive));
    return std::make_unique<ZebraDriver>(std::move(o));
}

DriverResult build_tsc(proto::TscOptions o) {
    for (auto& [name, text] : o.templates) {
        if (auto ok = check_template_name(name); !ok) return std::unexpected(ok.error());
        text = normalize_template_lines(text, "\r\n");
        if (auto parts = parse_label_template(text); !parts) {
            return fail(fmt::format("template '{}': {}", name, parts.error().message));
        }
        bool has_print = false;
        std::size_t start = 0;
        // Each step needs a CRLF at or after start, the last line's included: without one, end is
        // npos, end + 2 wraps round to 1 and the scan would start again from there. Empty text
        // skips the loop and is refused below.
        while (start < text.size() && !has_print) {
            const auto end = text.find("\r\n", start);
            has_print = core::ascii_upper(std::string_view(text).substr(start, end - start)).starts_with("PRINT");
            start = end + 2;
        }
        if (!has_print) return fail(fmt::format("template '{}' has no PRINT command", name));
    }
    return std::make_unique<TscDriver>(std::move(o));
}

// The driver gets prepared parts here, not template text. The encoding goes to both the
// preparation and the driver, as literals and job values end up in one byte string.
DriverResult build_sato(const proto::SatoOptions& o) {
    std::map<std::string, std::vector<LabelPart>> prepared;
    for (const auto& [name, text] : o.templates) {
        if (auto ok = check_template_name(name); !ok) return std::unexpected(ok.error());
        auto parts = prepare_sato_template(name, text, o.encoding);
        if (!parts) return std::unexpected(parts.error());
        prepared.emplace(name, std::move(*parts));
    }
    return std::make_unique<SatoDriver>(std::move(prepared), o.precheck, o.encoding);
}

DriverResult build_ascii(const proto::AsciiOptions& o) {
    // Templates come before ack, and ack before nak, so settings with several errors report the
    // earliest.
    if (auto ok = check_text_set(o); !ok) return std::unexpected(ok.error());
    auto ack = compile_reply_pattern("ack", o.ack);
    if (!ack) return std::unexpected(ack.error());
    auto nak = compile_reply_pattern("nak", o.nak);
    if (!nak) return std::unexpected(nak.error());
    return std::make_unique<AsciiDriver>(o, std::move(*ack), std::move(*nak));
}

Result<void> check_zipher(const proto::ZipherOptions& o) {
    if (o.counter_field) {
        if (auto ok = driver::zipher_check_field_name(*o.counter_field); !ok) {
            return fail("zipher counter_field: " + ok.error().message);
        }
    }
    if (auto ok = driver::check_printable("zipher counter_start", o.counter_start, "|"); !ok) {
        return fail(ok.error().message);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<driver::PrinterDriver>> build_printer_driver(const proto::ProtocolSettings& settings) {
    // The option rules that need no template engine come first.
    if (auto ok = validate_printer_protocol(settings); !ok) return std::unexpected(ok.error());
    // The lambda names its return type because the branches return pointers to different driver
    // classes. if constexpr compiles just the branch for O, so each can use members that other
    // option types lack.
    return std::visit(
        [](const auto& o) -> DriverResult {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, proto::MarkemImajeOptions>) {
                return std::make_unique<MarkemDriver>(o);
            } else if constexpr (std::is_same_v<O, proto::HitachiOptions>) {
                return std::make_unique<HitachiDriver>(o);
            } else if constexpr (std::is_same_v<O, proto::EotsumOptions>) {
                if (auto ok = check_text_set(o); !ok) return std::unexpected(ok.error());
                return std::make_unique<EotsumDriver>(o);
            } else if constexpr (std::is_same_v<O, proto::AsciiOptions>) {
                return build_ascii(o);
            } else if constexpr (std::is_same_v<O, proto::ZebraOptions>) {
                return build_zebra(o);
            } else if constexpr (std::is_same_v<O, proto::TscOptions>) {
                return build_tsc(o);
            } else if constexpr (std::is_same_v<O, proto::SatoOptions>) {
                return build_sato(o);
            } else if constexpr (std::is_same_v<O, proto::ZipherOptions>) {
                if (auto ok = check_zipher(o); !ok) return std::unexpected(ok.error());
                return std::make_unique<ZipherDriver>(o);
            } else {
                // An option type not named above lands here and must have delimiter and
                // fixed_response to compile. Only the first character of delimiter is passed on.
                return std::make_unique<DominoDriver>(o.delimiter[0], o.fixed_response);
            }
        },
        settings);
}

// Runs the protocol rules but not validate_printer_config, so the rest of the definition must have
// been checked beforehand.
Result<std::shared_ptr<const driver::PrinterDriver>> make_printer_driver(const PrinterConfig& printer) {
    auto driver = build_printer_driver(printer.protocol);
    if (!driver) return fail(fmt::format("printer '{}': {}", printer.id, driver.error().message));
    return std::shared_ptr<const driver::PrinterDriver>(std::move(*driver));
}

// Checks the protocol by building a driver and discarding it, so make_printer_driver applies the
// same protocol rules later. An error from validate_printer_config is returned unchanged, without
// a prefix.
Result<void> validate_printer_definition(const PrinterConfig& printer) {
    if (auto ok = validate_printer_config(printer); !ok) return ok;
    if (auto driver = build_printer_driver(printer.protocol); !driver) {
        return fail(fmt::format("printer '{}': {}", printer.id, driver.error().message));
    }
    return {};
}

}  // namespace kelm::printer::drivers
