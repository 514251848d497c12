/*
 * Checks how the SFTP connection record is read, written back, refused and turned into effective
 * settings, without contacting a server. Input goes through the core record reader, as parsed JSON
 * or as YAML text, so the field table in the header decides the key names, the order and the error
 * texts pinned here. The written text is compared exactly, which also fixes the key order. The
 * accessors that fill in defaults are tested on a record built by hand, apart from the reader.
 */
#include "sftp/sftp_conn.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::sftp {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// The text must itself be valid JSON, since json::parse throws before the reader runs. A value
// that reads without error gives the marker text, so a refusal that has gone missing shows up as a
// plain mismatch in the table test.
std::string json_error(const char* text) {
    auto v = core::read_json_value<SftpConn>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// Defaults live in the accessors and not in the fields. The optionals stay empty after reading, so
// the written text has two keys and neither a port of 22 nor a limit of 20.
TEST(SftpConn, HostAndUsernameAloneTakeTheDefaults) {
    auto c = read_yaml<SftpConn>("{host: h, username: u}");
    ASSERT_TRUE(c) << c.error().with_path();
    EXPECT_EQ(c->effective_port(), 22);
    EXPECT_EQ(c->effective_timeout_secs(), 20u);
    EXPECT_FALSE(c->uses_mock());
    EXPECT_FALSE(c->password || c->private_key || c->passphrase || c->host_key);
    EXPECT_EQ(core::write_json_text(*c), R"({"host":"h","username":"u"})");
}

// Every key set reads from JSON and YAML alike and writes back as read: the
// mock switch always as `mock`, the host keys in the form given.
TEST(SftpConn, ReadsAndWritesBackFromJsonAndYaml) {
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;
    };
    // The third row has an unknown key `user`, which is ignored, and nulls for `port` and `mock`,
    // which read as absent and are therefore not written. The last row keeps an empty host key
    // list as a present value: it is written as [] and not dropped like a missing one.
    const Case cases[] = {
        {R"({"host":"${SFTP_HOST}","port":2222,"username":"u","password":"${secret:pw}","private_key":"${KEY}",
            "passphrase":"${secret:pp}","host_key":"SHA256:abc","timeout_secs":5,"mock":false,"mock_service":"m"})",
         "host: ${SFTP_HOST}\nport: 2222\nusername: u\npassword: ${secret:pw}\nprivate_key: ${KEY}\n"
         "passphrase: ${secret:pp}\nhost_key: SHA256:abc\ntimeout_secs: 5\nmock: false\nmock_service: m",
         R"({"host":"${SFTP_HOST}","port":2222,"username":"u","password":"${secret:pw}","private_key":"${KEY}",)"
         R"("passphrase":"${secret:pp}","host_key":"SHA256:abc","timeout_secs":5,"mock":false,"mock_service":"m"})"},
        {R"({"host":"h","username":"u","use_mock":true})", "{host: h, username: u, use_mock: true}",
         R"({"host":"h","username":"u","mock":true})"},
        {R"({"host":"h","username":"u","host_key":["k1","k2"],"user":"x","port":null,"mock":null})",
         "{host: h, username: u, host_key: [k1, k2], user: x, port: ~, mock: ~}",
         R"({"host":"h","username":"u","host_key":["k1","k2"]})"},
        {R"({"host":"h","username":"u","host_key":[]})", "{host: h, username: u, host_key: []}",
         R"({"host":"h","username":"u","host_key":[]})"},
    };
    for (const auto& c : cases) {
        auto from_json = core::read_json_value<SftpConn>(json::parse(c.json_text));
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        EXPECT_EQ(core::write_json_text(*from_json), c.written);
        auto from_yaml = read_yaml<SftpConn>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        // The defaulted comparison covers each field, including whether an optional is set, so the
        // two formats must agree on absent values as well as on present ones.
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // The second trip goes through a JSON value instead of text, so the value writer is
        // checked against the same reader.
        auto again = core::read_json_value<SftpConn>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
}

// The messages separate a wrong type from a value out of range. 65536 and -1 are integers that do
// not fit u16, so they are invalid values. "22" and 22.0 are refused as invalid types, because
// neither text nor a floating point number is converted to a port.
TEST(SftpConn, RefusesBadShapesAndValues) {
    struct Case {
        const char* input;
        const char* message;
    };
    // A missing field is reported in table order, so {} names only `host`. Errors in one field
    // begin with its key, while a wrong shape or list length concerns the whole record and has no
    // prefix.
    const Case cases[] = {
        {R"({})", "missing field `host`"},
        {R"({"username":"u"})", "missing field `host`"},
        {R"({"host":"h"})", "missing field `username`"},
        // There is no `user` alias.
        {R"({"host":"h","user":"u"})", "missing field `username`"},
        {R"({"host":null,"username":"u"})", "host: invalid type: null, expected a string"},
        {R"({"host":"h","username":"u","port":65536})", "port: invalid value: integer `65536`, expected u16"},
        {R"({"host":"h","username":"u","port":-1})", "port: invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","username":"u","port":"22"})", "port: invalid type: string \"22\", expected u16"},
        {R"({"host":"h","username":"u","port":22.0})", "port: invalid type: floating point `22.0`, expected u16"},
        {R"({"host":"h","username":"u","timeout_secs":-5})", "timeout_secs: invalid value: integer `-5`, expected u64"},
        {R"({"host":"h","username":"u","mock":"yes"})", "mock: invalid type: string \"yes\", expected a boolean"},
        {R"({"host":"h","username":"u","host_key":5})",
         "host_key: data did not match any variant of untagged enum HostKeys"},
        {R"({"host":"h","username":"u","host_key":{"a":"b"}})",
         "host_key: data did not match any variant of untagged enum HostKeys"},
        {R"({"host":"h","username":"u","host_key":["k",1]})",
         "host_key: data did not match any variant of untagged enum HostKeys"},
        {R"("h")", "invalid type: string \"h\", expected struct SftpConn"},
        {R"(["h"])", "invalid length 1, expected struct SftpConn with 10 elements"},
        {R"(["h",22,"u",null,null,null,null,null,null])",
         "invalid length 9, expected struct SftpConn with 10 elements"},
        {R"(["h",22,"u",null,null,null,null,null,null,null,null])",
         "invalid length 11, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.input), c.message) << c.input;
    // A repeated key, and both spellings of the mock switch, name the field.
    EXPECT_TRUE(core::test_support::yaml_error<SftpConn>("{host: h, username: u, port: 1, port: 2}")
                    .starts_with("duplicate field `port`"));
    // The alias counts as the same field, so the second key `use_mock` is reported under the name
    // `mock`, even though both values agree.
    EXPECT_TRUE(core::test_support::yaml_error<SftpConn>("{host: h, username: u, mock: true, use_mock: true}")
                    .starts_with("duplicate field `mock`"));
}

// The list form has no keys, so position alone ties a value to its field. Reordering the field
// table would shift these values. The nulls at the fifth and sixth places leave private_key and
// passphrase unset, and the host key is itself a list inside the list.
TEST(SftpConn, ReadsTheTenValuesInOrder) {
    auto c =
        core::read_json_value<SftpConn>(json::parse(R"(["h",2222,"u","${P}",null,null,["SHA256:x"],7,true,"svc"])"));
    ASSERT_TRUE(c) << c.error().with_path();
    EXPECT_EQ(c->host, "h");
    EXPECT_EQ(c->port, 2222);
    EXPECT_EQ(c->username, "u");
    EXPECT_EQ(c->password, "${P}");
    EXPECT_FALSE(c->private_key.has_value());
    EXPECT_EQ(c->host_key->keys(), std::vector<std::string>{"SHA256:x"});
    EXPECT_EQ(c->timeout_secs, 7u);
    EXPECT_TRUE(c->uses_mock());
    EXPECT_EQ(c->mock_service, "svc");
}

// One record is changed step by step, so the order of the checks matters: the first mock_key check
// relies on mock_service being unset, and the first ref_values check on all three credentials
// being unset.
TEST(SftpConn, DerivesPortTimeoutMockAndReferences) {
    SftpConn c{.host = "h", .username = "u"};
    struct Timeout {
        std::optional<std::uint64_t> given;
        std::uint64_t effective;
    };
    // A limit of 0 is raised to 1 and 100000 is cut to 600, while 600 itself passes unchanged.
    // Only a missing value gives 20, so 0 does not mean the default.
    for (const auto& t : {Timeout{std::nullopt, 20}, Timeout{0, 1}, Timeout{600, 600}, Timeout{100000, 600}}) {
        c.timeout_secs = t.given;
        EXPECT_EQ(c.effective_timeout_secs(), t.effective);
    }
    c.port = 2222;
    EXPECT_EQ(c.effective_port(), 2222);
    for (auto mock : {std::optional<bool>{}, std::optional<bool>{false}}) {
        c.mock = mock;
        EXPECT_FALSE(c.uses_mock());
    }

    // The mock switch is false at this point, and mock_key still answers: the name does not depend
    // on the switch. Three blanks count as no name, but " svc " comes back with its blanks, since
    // the blank test does not trim the result.
    EXPECT_EQ(c.mock_key("node-1"), "node-1");
    c.mock_service = "   ";
    EXPECT_EQ(c.mock_key("node-1"), "node-1");
    c.mock_service = " svc ";
    EXPECT_EQ(c.mock_key("node-1"), " svc ");

    using Views = std::vector<std::string_view>;
    // The views are fetched again after each change, because they refer to the record's own
    // strings. The passphrase is set before the password here, yet the result keeps its fixed
    // order.
    EXPECT_EQ(c.ref_values(), (Views{"h", "u"}));
    c.passphrase = "${secret:pp}";
    c.password = "${PW}";
    EXPECT_EQ(c.ref_values(), (Views{"h", "u", "${PW}", "${secret:pp}"}));
    c.private_key = "${secret:key}";
    EXPECT_EQ(c.ref_values(), (Views{"h", "u", "${PW}", "${secret:key}", "${secret:pp}"}));
}

}  // namespace
}  // namespace kelm::sftp
