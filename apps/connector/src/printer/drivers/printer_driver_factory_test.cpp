/*
 * Checks build_printer_driver and validate_printer_definition against the driver name or error
 * message that given settings must produce. The helpers wrap one template text in otherwise
 * default options, and two tables feed such settings to the builder. No printer is contacted, so
 * what is tested is the rules, their order and their wording.
 */
#include "printer/drivers/printer_driver_factory.hpp"

#include <gtest/gtest.h>

namespace kelm::printer::drivers {
namespace {

proto::ZebraOptions zebra(std::string text) {
    proto::ZebraOptions o;
    o.templates = {{"L", std::move(text)}};
    return o;
}
proto::TscOptions tsc(std::string text) {
    proto::TscOptions o;
    o.templates = {{"T", std::move(text)}};
    return o;
}
proto::SatoOptions sato(std::string text) {
    proto::SatoOptions o;
    o.templates = {{"S", std::move(text)}};
    return o;
}

// Covers default options as well as templates that need tidying: one with line breaks and an
// explicit '_' indicator, and one whose print command is in lower case.
TEST(PrinterDriverFactory, BuildsEachCheckedProtocol) {
    proto::AsciiOptions ascii;
    ascii.ack = "^OK";
    proto::ZebraOptions lower_drive;
    lower_drive.drive = " e: ";
    const std::pair<proto::ProtocolSettings, std::string_view> cases[] = {
        {proto::MarkemImajeOptions{}, "markem_imaje"},
        {proto::HitachiOptions{}, "hitachi"},
        {proto::EotsumOptions{}, "eotsum"},
        {ascii, "ascii"},
        {lower_drive, "zebra"},
        {zebra("^XA^FO50,50^FH^FD${LOT}^FS^PQ${quantity}^XZ"), "zebra"},
        {zebra("^XA\n^FH_^FD${LOT}^FS\n^XZ"), "zebra"},
        {tsc("SIZE 4,2\nprint 1"), "tsc"},
        {sato("<A><V>100<H>200<XM>${text}<Q>${quantity}<Z>"), "sato"},
        {proto::DominoOptions{}, "domino"},
        {proto::ZipherOptions{}, "zipher"},
    };
    for (const auto& [settings, name] : cases) {
        auto driver = build_printer_driver(settings);
        // ASSERT rather than EXPECT, because the next line dereferences the driver and must not
        // run on an error.
        ASSERT_TRUE(driver) << name << ": " << driver.error().message;
        EXPECT_EQ((*driver)->name(), name);
    }
}

TEST(PrinterDriverFactory, RulesInOrder) {
    // Both data and ack are broken; the data template message is expected, as templates are
    // checked before the patterns are compiled.
    proto::AsciiOptions bad_ack;
    bad_ack.ack = "(";
    bad_ack.data = "{a";
    proto::AsciiOptions bad_nak;
    bad_nak.ack = "OK";
    bad_nak.nak = "[";
    proto::EotsumOptions eot;
    eot.status = "}";
    proto::ZipherOptions zipher_field;
    zipher_field.counter_field = "";
    proto::ZipherOptions zipher_start;
    zipher_start.counter_start = "1|2";
    // Both templates are bad: 'L' lacks ^FH and 'A' lacks the ^XA and ^XZ frame. The builder stops
    // at the first failure, so just 'A' is reported.
    proto::ZebraOptions two_bad = zebra("^XA^FD${b}^FS^XZ");
    two_bad.templates["A"] = "no";
    // The zero poll time and the empty template name are both wrong. The message about the times
    // is expected, which shows that the option rules run before the template checks.
    proto::ZebraOptions confirm_zero;
    confirm_zero.confirm = true;
    confirm_zero.confirm_poll_ms = 0;
    confirm_zero.templates = {{"", "^XA^XZ"}};
    // An empty message marks a case that the loop treats separately. The refused ${LOT} cases
    // reach one message by three routes: no ^FH, an indicator other than '_', and a ^FH whose
    // field has already ended. The 65-character name is one over the limit.
    const std::pair<proto::ProtocolSettings, std::string> cases[] = {
        {proto::MarkemImajeOptions{.head = 3}, "markem head must be 1..=2, got 3"},
        {bad_ack, "data template: unclosed '{' in template"},
        {bad_nak, ""},  // compared by prefix below
        {eot, "status template: unmatched '}' in template (use '}}' for a literal brace)"},
        {zipher_field, "zipher counter_field: empty field name"},
        {zipher_start, "zipher counter_start: character 0x7C is not allowed (printable ASCII only, excluding '|')"},
        {confirm_zero, "zebra confirm_timeout_ms and confirm_poll_ms must be non-zero"},
        {zebra(""), "template 'L' must start with ^XA and end with ^XZ"},
        {two_bad, "template 'A' must start with ^XA and end with ^XZ"},
        {zebra("^XA${a b}^XZ"), "template 'L': placeholder '${a b}' must be letters, digits, '_', '-' or '.'"},
        {zebra("^XA^FO1,1^FD${LOT}^FS^XZ"),
         "template 'L': ${LOT} must be in a field with ^FH (default '_' indicator) before its ^FD, e.g. "
         "^FH^FD${LOT}^FS"},
        {zebra("^XA^FH\\^FD${LOT}^FS^XZ"),
         "template 'L': ${LOT} must be in a field with ^FH (default '_' indicator) before its ^FD, e.g. "
         "^FH^FD${LOT}^FS"},
        {zebra("^XA^FH^FDa^FS^FD${LOT}^FS^XZ"),
         "template 'L': ${LOT} must be in a field with ^FH (default '_' indicator) before its ^FD, e.g. "
         "^FH^FD${LOT}^FS"},
        {zebra("^XA^FD${quantity}^FS^XZ"), ""},
        {tsc("SIZE 4,2\nCLS"), "template 'T' has no PRINT command"},
        {tsc("PRIN"), "template 'T' has no PRINT command"},
        {tsc("PRINT ${x"), "template 'T': placeholder '${' is not closed"},
        {sato("<V>100<Z>"), "template 'S' must start with <A> and end with <Z>"},
        {proto::SatoOptions{.templates = {{std::string(65, 'n'), "<A><Z>"}}},
         "template name '" + std::string(65, 'n') + "' must be 1\u201364 printable characters"},
        {proto::TscOptions{.templates = {{"a\tb", "PRINT 1"}}},
         "template name 'a\tb' must be 1\u201364 printable characters"},
    };
    for (const auto& [settings, message] : cases) {
        auto driver = build_printer_driver(settings);
        // For Zebra settings an empty message means that the build must succeed, as with
        // ${quantity}, which needs no ^FH.
        if (message.empty() && std::holds_alternative<proto::ZebraOptions>(settings)) {
            EXPECT_TRUE(driver) << driver.error().message;
            continue;
        }
        ASSERT_FALSE(driver) << message;
        if (message.empty()) {
            // The other empty message belongs to bad_nak. Just the prefix is compared, so the test
            // does not depend on how the pattern compiler words its complaint.
            EXPECT_TRUE(driver.error().message.starts_with("ascii nak regex '[': ")) << driver.error().message;
        } else {
            EXPECT_EQ(driver.error().message, message);
        }
    }
}

TEST(PrinterDriverFactory, DefinitionNamesThePrinter) {
    PrinterConfig printer;
    printer.id = "p1";
    printer.transport = TcpTransport{"10.0.0.7", 9100};
    printer.protocol = tsc("CLS");
    EXPECT_EQ(validate_printer_definition(printer).error().message, "printer 'p1': template 'T' has no PRINT command");
    printer.protocol = tsc("PRINT 1");
    EXPECT_TRUE(validate_printer_definition(printer));
    // The protocol is valid by now, so this error comes from validate_printer_config, which names
    // the printer in its message itself.
    printer.timeout_ms = 0;
    EXPECT_EQ(validate_printer_definition(printer).error().message, "printer 'p1': timeouts must be non-zero");
}

}  // namespace
}  // namespace kelm::printer::drivers
