/*
 * Fixes the written form of the variables file and what the reader accepts or refuses. The writer
 * is compared byte for byte and then read back, while the reader is run over tables of accepted
 * and refused texts. All of it works on text in memory; the paths passed in only serve the
 * messages.
 */
#include "flow/vars/vars_file.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::release::vars {
namespace {

TEST(VarsFileText, OneFormIndentedWithoutFinalLineBreak) {
    EXPECT_EQ(vars_file_text({}), "{\n  \"vars\": {}\n}");
    // The names come out in byte order, capitals before small letters, whatever order they were
    // given in. The quote inside a value has to be escaped.
    EXPECT_EQ(vars_file_text({{"b", "2"}, {"A", "x\"y"}, {"a", ""}}),
              "{\n  \"vars\": {\n    \"A\": \"x\\\"y\",\n    \"a\": \"\",\n    \"b\": \"2\"\n  }\n}");
    auto back = parse_vars_file(vars_file_text({{"b", "2"}, {"A", "x\"y"}}), "vars.json");
    ASSERT_TRUE(back) << back.error().message;
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(*back, (VarMap{{"b", "2"}, {"A", "x\"y"}}));
}

TEST(ParseVarsFile, ReadsNestedOrFlatMembersAsText) {
    struct Case {
        const char* text;
        VarMap vars;
    };
    // In the third case "other" holds an array, which would be refused as a variable; it passes
    // because members beside a "vars" object are not looked at. Roots that are not objects succeed
    // with an empty map.
    const std::vector<Case> cases{
        {R"({"vars":{"X":5,"Y":true,"Z":"z"}})", {{"X", "5"}, {"Y", "true"}, {"Z", "z"}}},
        {R"({"X":5,"Y":true,"Z":"z"})", {{"X", "5"}, {"Y", "true"}, {"Z", "z"}}},
        {R"({"vars":{"F":1.5,"N":-2,"B":false},"other":[1]})", {{"B", "false"}, {"F", "1.5"}, {"N", "-2"}}},
        // A "vars" member that is no object is a variable of that name.
        {R"({"vars":"v","A":"a"})", {{"A", "a"}, {"vars", "v"}}},
        {R"({"vars":{}})", {}},
        {"[1,2]", {}},
        {"\"text\"", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        auto vars = parse_vars_file(c.text, "/data/vars.json");
        // The message is printed on failure, and the assertion must end the test before `vars` is
        // dereferenced without a value.
        ASSERT_TRUE(vars) << c.text << ": " << vars.error().message;
        EXPECT_EQ(*vars, c.vars) << c.text;
    }
}

TEST(ParseVarsFile, OneBadEntryRefusesTheWholeFile) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The first case has a good entry before the bad one, and still no variables are returned.
    // Values in the messages are compact JSON, so the space in [1, "x"] is gone.
    const std::vector<Case> cases{
        {R"({"vars":{"A":"a","B":null}})", "vars.json: 'B' must be a string, got null"},
        {R"({"A":[1, "x"]})", R"(vars.json: 'A' must be a string, got [1,"x"])"},
        {R"({"vars":{"A":{"k":1}}})", R"(vars.json: 'A' must be a string, got {"k":1})"},
        {R"({"vars":{"1A":"a"}})", "vars.json: '1A' is not a valid variable name"},
        {R"({"vars":{"a b":"a"}})", "vars.json: 'a b' is not a valid variable name"},
        {R"({"vars":{"A":"line\nbreak"}})", "vars.json: 'A': a value cannot contain control characters or line breaks"},
        {R"({"vars":{"A":"${var:B}"}})",
         "vars.json: 'A': a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the "
         "flow)"},
        // Conversion is judged before the name.
        {R"({"vars":{"1A":null}})", "vars.json: '1A' must be a string, got null"},
    };
    for (const auto& c : cases) {
        auto vars = parse_vars_file(c.text, "/data/vars.json");
        ASSERT_FALSE(vars) << c.text;
        EXPECT_EQ(vars.error().message, c.message);
    }

    // The text stops after the colon, so it fails as JSON before any entry is looked at. This
    // message carries the full path given by the caller, unlike the entry messages.
    auto broken = parse_vars_file("{\"vars\":", "/data/vars.json");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("/data/vars.json is not valid JSON: ")) << broken.error().message;
    // Only the line is fixed; the column and the rest of the reader's wording are left open.
    EXPECT_NE(broken.error().message.find(" at line 1 column"), std::string::npos) << broken.error().message;
}

}  // namespace
}  // namespace kelm::release::vars
