#include "printer/drivers/text_template.hpp"

#include <map>

#include <gtest/gtest.h>

namespace kelm::printer::drivers {
namespace {

TEST(TextTemplate, RendersWidthsAlignmentAndBraces) {
    const std::map<std::string, std::string, std::less<>> values = {{"BATCH", "L-0042"},
                                                                    {"LONG", "ABCDEFGHIJKL"},
                                                                    {"COUNT", "42"},
                                                                    {"WEIGHT", "12.5"},
                                                                    {"A",
                                                                     "\xC3\x84\xC3\x96\xC3\x9C"
                                                                     "X"},
                                                                    {"NEG", "-5"}};
    const TextLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        std::string_view text;
        std::string rendered;
    };
    const Case cases[] = {
        {"", ""},
        {"{{}}", "{}"},
        {"{BATCH:10}", "L-0042    "},
        {"{LONG:10}", "ABCDEFGHIJ"},
        {"{COUNT:06}", "000042"},
        {"{WEIGHT:>7}", "   12.5"},
        {"{A:3}", "\xC3\x84\xC3\x96\xC3\x9C"},
        {"{NEG:04}", "00-5"},
        {"<{BATCH}>", "<L-0042>"},
    };
    for (const auto& c : cases) {
        auto out = render_text_template(c.text, lookup);
        ASSERT_TRUE(out) << c.text << ": " << out.error().message;
        EXPECT_EQ(*out, c.rendered) << c.text;
    }
}

TEST(TextTemplate, ParseErrorsInOrder) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    const Case cases[] = {
        {"{}", "invalid placeholder name ''"},
        {"{a b}", "invalid placeholder name 'a b'"},
        {"a}b", "unmatched '}' in template (use '}}' for a literal brace)"},
        {"{a", "unclosed '{' in template"},
        {"x{", "unclosed '{' in template"},
        // A one-character format is a left-aligned width, even "0".
        {"{A:0}", "width 0 in placeholder {A} must be 1..=4096"},
        {"{A:00}", "width 0 in placeholder {A} must be 1..=4096"},
        {"{A:x}", "bad format 'x' in placeholder {A}"},
        {"{A:>}", "bad format '>' in placeholder {A}"},
        {"{BATCH:}", "bad format '' in placeholder {BATCH}"},
        {"{A:4097}", "width 4097 in placeholder {A} must be 1..=4096"},
        {"{A:99999999999999999999999}", "bad format '99999999999999999999999' in placeholder {A}"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_text_template(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
    EXPECT_TRUE(parse_text_template("{A:4096}"));
    auto unknown = render_text_template("{BATCH}", [](std::string_view) { return std::nullopt; });
    EXPECT_EQ(unknown.error().message, "unknown placeholder {BATCH}");
    EXPECT_EQ(check_text_templates("ok", std::string("{a"), std::nullopt, std::string("}")).error().message,
              "data template: unclosed '{' in template");
}

}  // namespace
}  // namespace kelm::printer::drivers
