/*
 * Checks the template helpers through tables of inputs with their exact output or error text.
 * Rendering is driven through render_label_template, which covers parsing and filling in one call,
 * with small escape functions standing in for a printer language. Quantity splitting, line
 * normalizing, name checks, encoding and the recall string are called directly.
 */
#include "printer/drivers/label_template.hpp"

#include <gtest/gtest.h>

namespace kelm::printer::drivers {
namespace {

using link::PrinterErrorKind;

// Escape that changes nothing, so the expected texts show only what the template code does.
Result<std::string> plain(std::string_view v) {
    return std::string(v);
}

TEST(LabelTemplate, ParseAndFill) {
    const LabelFields fields{3, {{"name", "A"}, {"weight", "2"}}};
    struct Case {
        std::string text;
        std::string rendered;  // or the error
        bool uses_quantity;
        bool fails;
    };
    // The first two rows cover a lone '$' and the escaped "$${". The third is the only one that
    // places the quantity, so it alone expects uses_quantity. The last four fail while parsing or,
    // for an unknown name, while filling.
    const Case cases[] = {
        {"a$b", "a$b", false, false},
        {"$${x}", "${x}", false, false},
        {"[${name}|${quantity}]", "[A|3]", true, false},
        {"${name}", "A", false, false},
        {"${}", "placeholder '${}' must be letters, digits, '_', '-' or '.'", false, true},
        {"${a b}", "placeholder '${a b}' must be letters, digits, '_', '-' or '.'", false, true},
        {"${x", "placeholder '${' is not closed", false, true},
        {"${sku}", "template placeholder ${sku} has no value (job fields: name, weight)", false, true},
    };
    for (const auto& c : cases) {
        auto out = render_label_template(c.text, fields, plain);
        if (c.fails) {
            ASSERT_FALSE(out) << c.text;
            EXPECT_EQ(out.error(), (link::PrinterError{PrinterErrorKind::invalid, c.rendered}));
        } else {
            ASSERT_TRUE(out) << c.text << ": " << out.error().message;
            EXPECT_EQ(out->text, c.rendered);
            EXPECT_EQ(out->uses_quantity, c.uses_quantity);
        }
    }
    // A default LabelFields has no fields, which makes the message say "none" where a list of
    // names would stand.
    EXPECT_EQ(render_label_template("${sku}", LabelFields{}, plain).error().message,
              "template placeholder ${sku} has no value (job fields: none)");
    // An escape's own error must come back with the field name put in front of it.
    const LabelEscape refuse = [](std::string_view) -> Result<std::string> { return fail("no"); };
    EXPECT_EQ(render_label_template("${name}", fields, refuse).error().message, "field 'name': no");
}

TEST(LabelTemplate, QuantityField) {
    struct Case {
        std::string value;
        std::uint64_t quantity;  // 0: refused
    };
    // With a maximum of 99, "99" and "100" sit on either side of the upper limit and "1" and "0"
    // on either side of the lower one. "+3" is refused although parse_job_number alone would take
    // it.
    const Case cases[] = {{" 3 ", 3}, {"1", 1}, {"99", 99}, {"0", 0}, {"+3", 0}, {"3.0", 0}, {"100", 0}, {"", 0}};
    for (const auto& c : cases) {
        auto split = split_label_fields({{"a", "1"}, {"quantity", c.value}, {"b", "2"}}, 99);
        if (c.quantity == 0) {
            ASSERT_FALSE(split) << c.value;
            EXPECT_EQ(split.error().message, "quantity must be a whole number from 1 to 99, got \"" + c.value + "\"");
        } else {
            ASSERT_TRUE(split) << c.value;
            EXPECT_EQ(split->quantity, c.quantity);
            // The quantity sat between the two other fields; both must survive in their order
            // without it.
            EXPECT_EQ(split->fields, (JobFields{{"a", "1"}, {"b", "2"}}));
        }
    }
    EXPECT_EQ(split_label_fields({}, 99)->quantity, 1u);
}

TEST(LabelTemplate, NamesLinesEncodingAndRecall) {
    // The same text is joined with an empty separator and with CR LF. The second result ends in CR
    // LF too, as the separator follows the last line as well.
    EXPECT_EQ(normalize_template_lines("  ^XA\r\n\r\n ^FO50,50 \n^XZ", ""), "^XA^FO50,50^XZ");
    EXPECT_EQ(normalize_template_lines("  ^XA\r\n\r\n ^FO50,50 \n^XZ", "\r\n"), "^XA\r\n^FO50,50\r\n^XZ\r\n");
    EXPECT_TRUE(check_template_name("PALLET"));
    EXPECT_TRUE(check_template_name(std::string(64, 'n')));
    // The bad names are blank, one byte too long, ending in DEL, and ending in U+0085 written as
    // the two bytes C2 85. The last is found only by decoding.
    for (const std::string& bad :
         {std::string("  "), std::string(65, 'n'), std::string("a\x7F"), std::string("a\xC2\x85")}) {
        EXPECT_EQ(check_template_name(bad).error().message,
                  "template name '" + bad + "' must be 1\u201364 printable characters");
    }
    EXPECT_EQ(encode_single_byte("\xC3\xA9", proto::PrinterEncoding::latin1).value(), "\xE9");
    EXPECT_EQ(encode_single_byte("\xC3\xA9", proto::PrinterEncoding::ascii).error(),
              (link::PrinterError{PrinterErrorKind::invalid,
                                  "character '\xC3\xA9' (U+00E9) is not available with encoding ascii"}));
    // E2 82 AC decodes to U+20AC, above the latin1 limit of 0xFF.
    EXPECT_EQ(encode_single_byte("\xE2\x82\xAC", proto::PrinterEncoding::latin1).error().message,
              "character '\xE2\x82\xAC' (U+20AC) is not available with encoding latin1");
    // Written wholly in hex escapes, so that no letter after an ESC can be read as part of the
    // escape.
    EXPECT_EQ(sato_form_recall("01", 4), "\x1B\x41\x1B\x2F\x30\x31\x1B\x51\x34\x1B\x5A");
    EXPECT_EQ(not_a_template_error("zebra", "X", {{"B", ""}, {"A", ""}}).message,
              "zebra: 'X' is not a template of this printer (templates: A, B)");
}

}  // namespace
}  // namespace kelm::printer::drivers
