#include "sources/imap/imap_settings.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::sources::imap {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

std::string json_error(const char* text) {
    auto v = core::read_json_value<ImapSource>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

TEST(ImapSource, ReadsAndWritesBackFromJsonAndYaml) {
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;
    };
    const Case cases[] = {
        {R"({"host":"imap.example.com","username":"u","password":"${secret:imap}"})",
         "{host: imap.example.com, username: u, password: '${secret:imap}'}",
         R"({"host":"imap.example.com","username":"u","password":"${secret:imap}"})"},
        {R"({"host":"h","port":143,"security":"none","username":"${U}","password":"${P}","mailbox":"Orders",
             "search":"UNSEEN FROM \"erp\"","mark_seen":false,"max_messages":5,"max_message_bytes":1000,
             "attachments":"content","timeout_secs":10,"interval_secs":"soon","cron":5,"unknown":[1]})",
         "host: h\nport: 143\nsecurity: none\nusername: ${U}\npassword: ${P}\nmailbox: Orders\n"
         "search: 'UNSEEN FROM \"erp\"'\nmark_seen: false\nmax_messages: 5\nmax_message_bytes: 1000\n"
         "attachments: content\ntimeout_secs: 10\ninterval_secs: soon\ncron: 5\nunknown: [1]",
         R"({"host":"h","port":143,"security":"none","username":"${U}","password":"${P}","mailbox":"Orders",)"
         R"("search":"UNSEEN FROM \"erp\"","mark_seen":false,"max_messages":5,"max_message_bytes":1000,)"
         R"("attachments":"content","timeout_secs":10})"},
        {R"({"host":"h","username":"u","password":"p","mark_seen":null,"port":null})",
         "{host: h, username: u, password: p, mark_seen: ~, port: ~}", R"({"host":"h","username":"u","password":"p"})"},
    };
    for (const auto& c : cases) {
        auto from_json = core::read_json_value<ImapSource>(json::parse(c.json_text));
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        EXPECT_EQ(core::write_json_text(*from_json), c.written);
        auto from_yaml = read_yaml<ImapSource>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
    }
}

TEST(ImapSource, RefusesBadSettingsNamingTheField) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {R"({"username":"u","password":"p"})", "missing field `host`"},
        {R"({"host":"h","password":"p"})", "missing field `username`"},
        {R"({"host":"h","username":"u"})", "missing field `password`"},
        {R"({"host":"h","username":"u","password":null})", "password: invalid type: null, expected a string"},
        {R"({"host":"h","username":"u","password":"p","port":-1})", "port: invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","username":"u","password":"p","mark_seen":"no"})",
         "mark_seen: invalid type: string \"no\", expected a boolean"},
        {R"({"host":"h","username":"u","password":"p","max_messages":1.5})",
         "max_messages: invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.input), c.message) << c.input;
    EXPECT_TRUE(core::test_support::yaml_error<ImapSource>("{host: h, username: u, password: p, search: a, search: b}")
                    .starts_with("duplicate field `search`"));
}

}  // namespace
}  // namespace kelm::sources::imap
