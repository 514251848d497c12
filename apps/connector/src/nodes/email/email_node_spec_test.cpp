/*
 * Pins how email node settings are read, written back and refused, and how the SMTP defaults are
 * derived from them. Most tests walk a table of cases: an input goes through the JSON or YAML
 * reader, and either the resulting value or the exact error text is compared. Reading and writing
 * are checked against each other by feeding written output to the reader again. The last test
 * leaves the readers out and passes the parsed security mode straight to `effective_port`, the
 * order in which the two are meant to be used.
 */
#include "nodes/email/email_node_spec.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// The error text of a failed read, with the path of the offending field in front. A read that
// succeeds gives a marker text instead, so a case that should have failed shows up as an ordinary
// mismatch and the missing error is not touched. The input must be well-formed JSON, because
// `json::parse` throws before the reader is reached.
template <class T>
std::string json_error(const std::string& text) {
    auto v = core::read_json_value<T>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// Settings read from JSON and YAML alike and written back as the flow
// document keeps them: optional keys only when set, attachments only when
// there are some, keys in byte order.
TEST(EmailNodeSpec, ReadsAndWritesBackFromJsonAndYaml) {
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;  // the flow document's value
    };
    // The second case also carries keys that are not fields, `tls` inside `smtp` and `extra` at
    // the top; they are read without error and do not come back in the written value. It shows too
    // that set is not the same as non-empty: `bcc` as an empty list and `base64` as false are both
    // written, while the empty attachment list of the last case is dropped through `skip_empty`.
    const Case cases[] = {
        {R"({"id":"m","smtp":{"host":"mail"},"from":"a@x","to":"b@x","subject":"s","body":"b"})",
         "{id: m, smtp: {host: mail}, from: a@x, to: b@x, subject: s, body: b}",
         R"({"body":"b","from":"a@x","id":"m","smtp":{"host":"mail"},"subject":"s","to":"b@x"})"},
        {R"({"id":"m","smtp":{"host":"mail","port":2525,"security":"tls","username":"u","password":"${secret:pw}",
             "timeout_secs":30,"tls":true},
             "from":"a@x","to":["b@x","c@x"],"cc":"d@x","bcc":[],"reply_to":"r@x","subject":"s","html":"<b>h</b>",
             "attachments":[{"filename":"r.csv","from":"csv","content_type":"text/csv","base64":false}],
             "extra":{"anything":[1]}})",
         "id: m\nsmtp: {host: mail, port: 2525, security: tls, username: u, password: '${secret:pw}',\n"
         "  timeout_secs: 30, tls: true}\nfrom: a@x\nto: [b@x, c@x]\ncc: d@x\nbcc: []\nreply_to: r@x\nsubject: s\n"
         "html: <b>h</b>\nattachments:\n- {filename: r.csv, from: csv, content_type: text/csv, base64: false}\n"
         "extra: {anything: [1]}",
         R"({"attachments":[{"base64":false,"content_type":"text/csv","filename":"r.csv","from":"csv"}],"bcc":[],)"
         R"("cc":"d@x","from":"a@x","html":"<b>h</b>","id":"m","reply_to":"r@x","smtp":{"host":"mail",)"
         R"("password":"${secret:pw}","port":2525,"security":"tls","timeout_secs":30,"username":"u"},"subject":"s",)"
         R"("to":["b@x","c@x"]})"},
        // Null optional keys and an empty attachment list are left out.
        {R"({"id":"m","smtp":{"host":"h","port":null,"username":null},"from":"f","to":"t","cc":null,"bcc":null,
             "reply_to":null,"subject":"s","body":null,"html":"h","attachments":[{"filename":"a","from":"b"}]})",
         "{id: m, smtp: {host: h, port: ~, username: ~}, from: f, to: t, cc: ~, bcc: ~, reply_to: ~, subject: s,\n"
         " body: ~, html: h, attachments: [{filename: a, from: b}]}",
         R"({"attachments":[{"filename":"a","from":"b"}],"from":"f","html":"h","id":"m","smtp":{"host":"h"},)"
         R"("subject":"s","to":"t"})"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":"t","subject":"s","attachments":[]})",
         "{id: m, smtp: {host: h}, from: f, to: t, subject: s, attachments: []}",
         R"({"from":"f","id":"m","smtp":{"host":"h"},"subject":"s","to":"t"})"},
    };
    for (const auto& c : cases) {
        auto from_json = core::read_json_value<EmailNodeSpec>(json::parse(c.json_text));
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        // Compares the dumped text, so key order and the absence of unset keys are checked as well
        // as the values.
        EXPECT_EQ(core::to_json_value(*from_json).dump(), c.written);
        auto from_yaml = read_yaml<EmailNodeSpec>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        // YAML is compared with the JSON result as a whole struct, so a field added to
        // `EmailNodeSpec` is covered by its defaulted equality without a change here.
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // What was written must read back as the same settings; otherwise saving a flow and
        // loading it again would change the node.
        auto again = core::read_json_value<EmailNodeSpec>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
}

TEST(EmailNodeSpec, ReadsThePositionalForm) {
    // The values follow the order of the field list, so reordering that list would change the
    // meaning of such documents. Here null holds the place of `bcc`, which lets "r" land on
    // `reply_to` and "s" on `subject`. The nested `smtp` and attachment values are still written
    // as objects.
    auto full = core::read_json_value<EmailNodeSpec>(
        json::parse(R"(["m",{"host":"h"},"f",["t"],"c",null,"r","s","b","h",[{"filename":"a","from":"b"}]])"));
    ASSERT_TRUE(full) << full.error().with_path();
    // A plain text must stay the text alternative: a list holding only "c" would compare unequal,
    // and would be written back in another form.
    EXPECT_EQ(full->cc, Recipients(std::string("c")));
    EXPECT_EQ(full->reply_to, "r");
    EXPECT_EQ(full->attachments.size(), 1u);
    // The values after `subject` may be left out.
    auto short_form =
        core::read_json_value<EmailNodeSpec>(json::parse(R"(["m",{"host":"h"},"f","t",null,null,null,"s"])"));
    // Eight values reach exactly to `subject`, the last required field; the three after it keep
    // their defaults.
    ASSERT_TRUE(short_form) << short_form.error().with_path();
    EXPECT_EQ(short_form->subject, "s");
    EXPECT_TRUE(short_form->attachments.empty());
    // Seven values stop before `subject`. The message names the full count of 11 fields, not the 8
    // that would have been enough.
    EXPECT_EQ(json_error<EmailNodeSpec>(R"(["m",{"host":"h"},"f","t",null,null,null])"),
              "invalid length 7, expected struct EmailNodeSpec with 11 elements");
}

TEST(EmailNodeSpec, RefusesBadSettingsNamingTheField) {
    const std::string ok_rest = R"("from":"f","to":"t","subject":"s")";
    // Builds a node around the given `smtp` JSON, with the other required fields valid, so that
    // the fault under test is the only one. `more` is pasted right after `subject` and therefore
    // has to start with its own comma.
    auto node = [&](const std::string& smtp, const std::string& more = "") {
        return R"({"id":"m","smtp":)" + smtp + "," + ok_rest + more + "}";
    };
    struct Case {
        std::string input;
        std::string message;
    };
    // Numbers are not converted: 70000 does not fit 16 bits, and 20.0 is refused for an integer
    // field although it is whole. Texts such as "587" or "true" do not stand in for a number or a
    // boolean. Null is accepted for optional fields only, so it fails for `host`, `to` and also
    // `attachments`, which is a plain list: it may be absent but not null. A wrong recipient value
    // names the field but not the element, as with the 1 in ["a",1].
    const Case cases[] = {
        {node(R"({"port":25})"), "smtp: missing field `host`"},
        {node(R"("mail")"), "smtp: invalid type: string \"mail\", expected struct SmtpSpec"},
        {node("null"), "smtp: invalid type: null, expected struct SmtpSpec"},
        {node(R"({"host":null})"), "smtp.host: invalid type: null, expected a string"},
        {node(R"({"host":"h","port":70000})"), "smtp.port: invalid value: integer `70000`, expected u16"},
        {node(R"({"host":"h","port":-1})"), "smtp.port: invalid value: integer `-1`, expected u16"},
        {node(R"({"host":"h","port":"587"})"), "smtp.port: invalid type: string \"587\", expected u16"},
        {node(R"({"host":"h","timeout_secs":2.5})"),
         "smtp.timeout_secs: invalid type: floating point `2.5`, expected u64"},
        {node(R"({"host":"h","timeout_secs":20.0})"),
         "smtp.timeout_secs: invalid type: floating point `20.0`, expected u64"},
        {node(R"({"host":"h","timeout_secs":"20"})"), "smtp.timeout_secs: invalid type: string \"20\", expected u64"},
        {node(R"({"host":"h","username":42})"), "smtp.username: invalid type: integer `42`, expected a string"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":5,"subject":"s"})",
         "to: data did not match any variant of untagged enum Recipients"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":null,"subject":"s"})",
         "to: data did not match any variant of untagged enum Recipients"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":["a",1],"subject":"s"})",
         "to: data did not match any variant of untagged enum Recipients"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":"t","cc":{"a":1},"subject":"s"})",
         "cc: data did not match any variant of untagged enum Recipients"},
        {R"({"id":"m","smtp":{"host":"h"},"from":"f","to":"t"})", "missing field `subject`"},
        {R"({"id":"m","from":"f","to":"t","subject":"s"})", "missing field `smtp`"},
        {R"({"smtp":{"host":"h"},"from":"f","to":"t","subject":"s"})", "missing field `id`"},
        {node(R"({"host":"h"})", R"(,"attachments":null)"), "attachments: invalid type: null, expected a sequence"},
        {node(R"({"host":"h"})", R"(,"attachments":{"filename":"a","from":"b"})"),
         "attachments: invalid type: map, expected a sequence"},
        {node(R"({"host":"h"})", R"(,"attachments":[{"filename":"a","from":"b"},{"content_type":"text/csv"}])"),
         "attachments[1]: missing field `filename`"},
        {node(R"({"host":"h"})", R"(,"attachments":[{"filename":"a"}])"), "attachments[0]: missing field `from`"},
        {node(R"({"host":"h"})", R"(,"attachments":[{"filename":"a","from":"b","base64":"yes"}])"),
         "attachments[0].base64: invalid type: string \"yes\", expected a boolean"},
        {node(R"({"host":"h"})", R"(,"attachments":[{"filename":"a","from":"b","base64":"true"}])"),
         "attachments[0].base64: invalid type: string \"true\", expected a boolean"},
        {node(R"({"host":"h"})", R"(,"attachments":["a.csv"])"),
         "attachments[0]: invalid type: string \"a.csv\", expected struct AttachmentSpec"},
    };
    // The whole message is compared, path included: list elements appear by zero-based index, so
    // `attachments[1]` is the second one.
    for (const auto& c : cases) EXPECT_EQ(json_error<EmailNodeSpec>(c.input), c.message) << c.input;
    // A repeated key is caught where the document still holds both.
    EXPECT_TRUE(core::test_support::yaml_error<EmailNodeSpec>(
                    "{id: m, smtp: {host: h, port: 1, port: 2}, from: f, to: t, subject: s}")
                    .starts_with("smtp: duplicate field `port`"));
    // Checked through YAML because `json::parse` keeps a single value per key, which would hide
    // the repetition from the reader. Only the beginning of the message is compared, leaving
    // whatever follows it open.
    EXPECT_TRUE(
        core::test_support::yaml_error<EmailNodeSpec>("{id: m, smtp: {host: h}, from: f, to: t, to: u, subject: s}")
            .starts_with("duplicate field `to`"));
    // With the position removed, the YAML message equals the JSON one for the same mistake in the
    // table above.
    EXPECT_EQ(core::test_support::yaml_error_without_position<EmailNodeSpec>(
                  "{id: m, smtp: {host: h, username: 42}, from: f, to: t, subject: s}"),
              "smtp.username: invalid type: integer `42`, expected a string");
}

TEST(EmailNodeSpec, SecurityPortAndTimeLimit) {
    struct Case {
        std::optional<std::string> security;
        std::optional<std::uint16_t> port;
        SmtpSecurity mode;
        std::uint16_t effective_port;
    };
    // Absent, empty and blank security all mean starttls, and surrounding white space is ignored,
    // as in " tls\t". The last two rows show that a given port replaces the mode's own, here 2525
    // instead of 25 and 465.
    const Case cases[] = {
        {std::nullopt, std::nullopt, SmtpSecurity::starttls, 587},
        {"", std::nullopt, SmtpSecurity::starttls, 587},
        {"  ", std::nullopt, SmtpSecurity::starttls, 587},
        {"starttls", std::nullopt, SmtpSecurity::starttls, 587},
        {"tls", std::nullopt, SmtpSecurity::tls, 465},
        {" tls\t", std::nullopt, SmtpSecurity::tls, 465},
        {"none", std::nullopt, SmtpSecurity::none, 25},
        {"none", 2525, SmtpSecurity::none, 2525},
        {"tls", 2525, SmtpSecurity::tls, 2525},
    };
    for (const auto& c : cases) {
        auto mode = parse_smtp_security(c.security, "email node 'm'");
        ASSERT_TRUE(mode) << c.security.value_or("<none>");
        EXPECT_EQ(*mode, c.mode);
        // The spec's own `security` stays unset here, so the port can only follow from the mode
        // passed in.
        EXPECT_EQ((SmtpSpec{.host = "h", .port = c.port}).effective_port(*mode), c.effective_port);
    }
    // Words are matched by exact case. " STARTTLS " fails for its capitals, not its spaces: it is
    // trimmed first, which is why the message quotes it without them.
    for (const char* bad : {"TLS", "ssl", " STARTTLS "}) {
        auto mode = parse_smtp_security(std::string(bad), "email node 'm'");
        ASSERT_FALSE(mode) << bad;
        EXPECT_EQ(mode.error().message, "email node 'm': smtp.security must be starttls, tls or none, got '" +
                                            std::string(core::trim_unicode(bad)) + "'");
    }
    struct Limit {
        std::optional<std::uint64_t> given;
        std::uint64_t secs;
    };
    // Absent gives 20, 0 is raised to 1, 300 is kept as the upper bound, and anything above comes
    // down to 300.
    for (const auto& l : {Limit{std::nullopt, 20}, Limit{0, 1}, Limit{300, 300}, Limit{1000, 300}, Limit{3600, 300}})
        EXPECT_EQ((SmtpSpec{.host = "h", .timeout_secs = l.given}).effective_timeout_secs(), l.secs);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
