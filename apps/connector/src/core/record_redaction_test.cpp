// Reading messages must never carry a value found under a member that names
// a secret, whichever front end reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::core {
namespace {

struct Login {
    std::string user;
    std::string password;
    std::uint16_t api_key = 0;
};

}  // namespace

template <>
struct RecordInfo<Login> {
    static constexpr std::string_view name = "Login";
    static inline const auto fields =
        FieldList{field("user", &Login::user), field("password", &Login::password), field("api_key", &Login::api_key)};
};

namespace {

std::string yaml_error(std::string_view text) {
    auto doc = parse_yaml_document(text);
    if (!doc) return doc.error().message;
    YamlSource src(*doc);
    auto r = read<Login>(src);
    return r ? "<read without error>" : r.error().with_path();
}

TEST(RecordRedaction, SecretMembersNameOnlyTheKindOfWhatWasFound) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"password":12345})", "password: invalid type: integer, expected a string"},
        {R"({"password":1.5})", "password: invalid type: floating point, expected a string"},
        {R"({"api_key":"hunter2"})", "api_key: invalid type: string, expected u16"},
        {R"({"api_key":70000})", "api_key: invalid value: integer, expected u16"},
        // Ordinary members keep the value in the message.
        {R"({"user":12345})", "user: invalid type: integer `12345`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_json_value<Login>(nlohmann::json::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().with_path(), c.message) << c.json;
        auto t = read_json_text<Login>(c.json);
        ASSERT_FALSE(t) << c.json;
        EXPECT_TRUE(t.error().with_path().starts_with(c.message)) << t.error().with_path();
    }
}

TEST(RecordRedaction, AppliesToYamlAndEndsWithTheMember) {
    const std::string secret_error = yaml_error("password: 987654\n");
    EXPECT_EQ(secret_error.find("987654"), std::string::npos) << secret_error;
    EXPECT_NE(yaml_error("user: 987654\n").find("987654"), std::string::npos);
    // After the secret member, the next message shows values again.
    auto r = read_json_value<Login>(nlohmann::json::parse(R"({"password":"x","user":5})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().with_path(), "user: invalid type: integer `5`, expected a string");
}

// Configuration and record messages copy a found string raw; a reader that
// escapes (the tool argument readers) sees quotes, backslashes and control
// characters escaped, and a secret member still shows only the kind.
TEST(RecordRedaction, FoundStringsAreRawUnlessEscapingIsOn) {
    const auto doc = nlohmann::json::parse(R"({"api_key":"a\"b\\c\n\t\r\u0000\u0001\u001b\u007f\u00e9"})");
    const std::string raw_text = std::string("a\"b\\c\n\t\r") + std::string(1, '\0') + "\x01\x1b\x7f\u00e9";
    auto secret_raw = read_json_value<Login>(doc);
    ASSERT_FALSE(secret_raw);
    EXPECT_EQ(secret_raw.error().message, "invalid type: string, expected u16");
    auto raw = read_json_value<std::uint16_t>(doc["api_key"]);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "invalid type: string \"" + raw_text + "\", expected u16");
    {
        const EscapeFoundStrings escape;
        auto escaped = read_json_value<std::uint16_t>(doc["api_key"]);
        ASSERT_FALSE(escaped);
        EXPECT_EQ(escaped.error().message,
                  "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{1b}\\u{7f}\u00e9\", expected u16");
        auto secret = read_json_value<Login>(doc);
        ASSERT_FALSE(secret);
        EXPECT_EQ(secret.error().message, "invalid type: string, expected u16");
    }
    auto after = read_json_value<std::uint16_t>(doc["api_key"]);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, raw.error().message);
}

}  // namespace
}  // namespace kelm::core
