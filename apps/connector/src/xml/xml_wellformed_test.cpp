/*
 * Drives check_well_formed with two tables of literals: texts it must refuse, each with its exact
 * reason, and texts it must accept. Several rows have a close counterpart in the other table, so
 * together they pin where a rule starts and stops. The byte scan covers the whole input before the
 * markup walk begins, so a row aimed at a markup rule must first get past that scan. Rows share no
 * state and can stand in any order.
 */
#include "xml/xml_wellformed.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelm::xml {
namespace {

// The long number rows exercise the cap in reference_length: in 32 bits 0x100000000000009 would
// wrap to 9 and pass as a tab, while the cap holds it at 0x110000, which is refused.
TEST(CheckWellFormed, RefusesWhatTheLenientParserTakes) {
    const struct {
        // Carries its own length, so the row with a zero byte arrives as three bytes; a plain
        // pointer would end at the zero.
        std::string text;
        const char* reason;
    } cases[] = {
        {"AT&T", "'&' does not start a reference"},
        {"a&b", "'&' does not start a reference"},
        {"a & b", "'&' does not start a reference"},
        {"&foo;", "'&' does not start a reference"},
        {"&nbsp;", "'&' does not start a reference"},
        {"&amp", "'&' does not start a reference"},
        {"&#;", "'&' does not start a reference"},
        {"&#x;", "'&' does not start a reference"},
        {"&#X26;", "'&' does not start a reference"},
        {"&#12", "'&' does not start a reference"},
        {"&#1a;", "'&' does not start a reference"},
        {"&#1;", "'&#1;' names a character XML does not allow"},
        {"&#x0;", "'&#x0;' names a character XML does not allow"},
        {"a&#x1F;b", "'&#x1F;' names a character XML does not allow"},
        {"&#xD800;", "'&#xD800;' names a character XML does not allow"},
        {"&#xFFFE;", "'&#xFFFE;' names a character XML does not allow"},
        {"&#x110000;", "'&#x110000;' names a character XML does not allow"},
        {"&#99999999999999999999;", "'&#99999999999999999999;' names a character XML does not allow"},
        {"&#x100000000000009;", "'&#x100000000000009;' names a character XML does not allow"},
        {R"(<a x="&#2;"/>)", "'&#2;' names a character XML does not allow"},
        {R"(<a x="AT&T"/>)", "'&' does not start a reference"},
        {R"(<a x='&nbsp;'/>)", "'&' does not start a reference"},
        {R"(<a x="<"/>)", "'<' in an attribute value"},
        {R"(<a y="1" x='a<b'/>)", "'<' in an attribute value"},
        {"a]]>b", "']]>' outside a CDATA section"},
        {"<![CDATA[x]]>]]>", "']]>' outside a CDATA section"},
        {"a\x01"
         "b",
         "control character 0x01"},
        {"\x1F", "control character 0x1F"},
        {std::string("a\0b", 3), "control character 0x00"},
        {"<!-- \x02 -->", "control character 0x02"},
        {"<![CDATA[\x0B]]>", "control character 0x0B"},
        {"a\xEF\xBF\xBE"
         "b",
         "character U+FFFE XML does not allow"},
        {"<r>\xEF\xBF\xBF</r>", "character U+FFFF XML does not allow"},
        {"<!-- \xEF\xBF\xBE -->", "character U+FFFE XML does not allow"},
        {"<!-- a -- b -->", "'--' inside a comment"},
        {"<r><!-- x ---></r>", "'--' inside a comment"},
        {"<?xml version='1.0'?>", "XML declaration inside content"},
        {"a<?XmL?>", "XML declaration inside content"},
        {"<a x='1' x='2'/>", "attribute 'x' given twice"},
        {R"(<a x="1" y="2" x="3">t</a>)", "attribute 'x' given twice"},
        {R"(<b><p:a p:x="1" p:x="2"/></b>)", "attribute 'p:x' given twice"},
    };
    for (const auto& c : cases) {
        const auto checked = check_well_formed(c.text);
        // Ends the test at the first text wrongly accepted, because the next line reads an error
        // that a successful result does not hold.
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().message, std::string("invalid XML: ") + c.reason) << c.text;
    }
}

// Here "]]>" passes inside a comment and inside a quoted value, as neither is walked as text, and
// the leading zeros of "&#0000065;" still give 65.
TEST(CheckWellFormed, AcceptsWellFormedContent) {
    const char* const cases[] = {
        "a<b/>c",
        "&amp;&lt;&gt;&apos;&quot;",
        "&#38;&#x26;&#x2f;&#x2F;",
        "&#9;&#xA;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;&#0000065;",
        "<![CDATA[& < ]]>",
        "<!-- & < ]]> -->",
        "<!-- a - b --><!---->",
        "\xEF\xBF\xBD\xEF\xBE\xBF",
        "<?pi & ?>",
        "<?xml-stylesheet href='s'?>",
        R"(<a x="&amp;" y='"' z="'" w="a>b" v="]]>"/>)",
        "<a x = \"1\"\ty=\"2\"/>",
        R"(<p:a xmlns:p="u" p:x="1" x="2"/>)",
        // The same name on different elements, nested or side by side.
        R"(<a x="1"><a x="2"/></a><a x="3"></a>)",
        "a\tb\nc\rd",
        "Grüße, 東京 ✓",
        "a > b",
        "",
    };
    for (const char* text : cases) EXPECT_TRUE(check_well_formed(text)) << text;
}

}  // namespace
}  // namespace kelm::xml
