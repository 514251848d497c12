#include "apidoc/yaml_form.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apidoc/published_openapi.hpp"
#include "apidoc/yaml_read_back_test_support.hpp"

namespace kelm::apidoc {
namespace {

using nlohmann::json;

using testing::yaml_read_back;

TEST(YamlForm, StringsThatLookLikeOtherTypesStayStrings) {
    const json value = json::parse(R"({"z":"1.0","a":["yes","on","off","no","null","~","3.1.0","0x1F","1e3","",
        "true","Y","-","#x","a: b","line\nbreak","Z\u00fcrich \u2026"],"n":{"int":-7,"big":18446744073709551615,
        "float":0.1,"t":true,"f":false,"none":null,"empty":{},"list":[]},"200":{"description":"OK"}})");
    auto text = to_yaml_text(value);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(yaml_read_back(*text), value) << *text;
    // Members keep the value's order.
    EXPECT_LT(text->find("\"200\""), text->find("\"a\""));
    EXPECT_LT(text->find("\"n\""), text->find("\"z\""));
}

// A YAML 1.1 reader takes a number with an exponent but no point for a
// text: each is written with one, and reads back as the same number.
TEST(YamlForm, NumbersWithAnExponentCarryAPoint) {
    const json value = json::parse(R"({"a":1e-7,"b":1e16,"c":1e20,"d":5e-324,"e":1.5e-10,"f":12})");
    auto text = to_yaml_text(value);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(yaml_read_back(*text), value) << *text;
    for (const char* written :
         {"\"a\": 1.0e-7", "\"b\": 1.0e+16", "\"c\": 1.0e+20", "\"d\": 5.0e-324", "\"e\": 1.5e-10", "\"f\": 12"})
        EXPECT_NE(text->find(written), std::string::npos) << written << " in " << *text;
}

// DEL is outside YAML's printable set and U+2028/U+2029 read as line
// breaks: written raw, a reader refuses the document or splits the key.
TEST(YamlForm, TextsYamlCannotCarryRawAreEscaped) {
    const json value = {{"k\u2028x", "a\u007fb"}, {"p\u2029", "Z\u00fcrich"}, {"plain", "Z\u00fcrich"}};
    auto text = to_yaml_text(value);
    ASSERT_TRUE(text) << text.error().message;
    for (const std::string raw : {"\x7F", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        EXPECT_EQ(text->find(raw), std::string::npos) << *text;
    EXPECT_EQ(yaml_read_back(*text), value) << *text;
    EXPECT_NE(text->find("\"plain\": \"Z\u00fcrich\""), std::string::npos) << "others stay as they are";
}

// A key within 1,024 bytes that its escapes lengthen past the 1,024
// characters YAML holds a plain key to is written explicit ("? "): readers
// refuse the whole document otherwise.
TEST(YamlForm, KeysThatEscapesLengthenPastTheLimitAreWrittenExplicit) {
    std::string quotes = std::string(975, 'k') + std::string(25, '"');
    std::string controls(300, '\x01');
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    accents += '\x7F';
    const std::string at_the_edge(256, '\x01');  // 1,026 characters written, quotes counted
    for (const std::string& key : {quotes, controls, accents, at_the_edge}) {
        const nlohmann::json value = {{key, 1}, {"short", 2}};
        auto text = to_yaml_text(value);
        ASSERT_TRUE(text) << text.error().message;
        std::size_t longest = 0;
        for (std::size_t at = 0; at < text->size();) {
            const std::size_t end = std::min(text->find('\n', at), text->size());
            const std::string_view line(text->data() + at, end - at);
            if (!line.starts_with("? "))
                longest = std::max(longest, line.find("\": ") == line.npos ? 0 : line.find("\": "));
            at = end + 1;
        }
        EXPECT_LE(longest + 1, 1024u) << "characters from quote to quote";
        EXPECT_EQ(yaml_read_back(*text), value);
    }
}

TEST(YamlForm, ThePublishedDocumentReadsBackEqual) {
    PublishedApiInputs inputs;
    inputs.connector_name = "yes";
    const json doc = build_published_openapi(inputs);
    auto text = to_yaml_text(doc);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(yaml_read_back(*text), doc);
    EXPECT_NE(text->find("\"openapi\": \"3.1.0\""), std::string::npos);
}

}  // namespace
}  // namespace kelm::apidoc
