/*
 * Pins down how an email node's settings are read, written back and checked. The reading tests
 * turn JSON or YAML text into a record and compare the written text, or the refusal word for word.
 * The checking tests start from a good node built in memory, change it and compare what
 * check_email_node answers. Messages are mostly compared in full, so a reworded message or a
 * reordered check shows up here. Where a case breaks two rules at once, the expected message tells
 * which of them is looked at first.
 */
#include "pipeline/nodes/email/email_node_spec.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// Gives the refusal with the path of the failing member, so that a case can compare plain strings.
// A successful read yields a marker text that equals no expected message, so the case fails with a
// readable difference and error() is not called on a result that has none.
template <class T>
std::string json_error(const std::string& text) {
    // json::parse keeps one value per key, so a repeated key is gone before the reader runs; that
    // refusal can only be tested from YAML text. It also throws on malformed text, so `text` must
    // be well-formed JSON.
    auto v = core::read_json_value<T>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// Settings read from JSON and YAML alike and written back as the flow
// document keeps them: optional keys only when set, attachments only when
// there are some, keys in byte order.
TEST(EmailNodeSpec, ReadsAndWritesBackFromJsonAndYaml) {
    // Both texts of a case must describe the same settings, because the loop compares the two
    // records with each other and checks the written form of the JSON one only.
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;  // the flow document's value
    };
    // The second case carries two members that the settings do not know, `tls` inside smtp and
    // `extra` at the top: both are read without an error and are absent from the written text. Its
    // empty `bcc` list and false `base64` count as set and are written, whereas the empty
    // `attachments` of the last case is dropped.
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
        // Has to be an ASSERT: the lines below dereference the result. A failure ends the whole
        // test, so the remaining cases do not run.
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        // dump() without an indent writes no blanks and the JSON object sorts its keys, so
        // `written` must be compact and sorted at each level, inside smtp and the attachments too.
        EXPECT_EQ(core::to_json_value(*from_json).dump(), c.written);
        auto from_yaml = read_yaml<EmailNodeSpec>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // Reading the written value again must give an equal record. This proves that leaving out
        // null keys and empty attachment lists loses nothing: an absent key reads the same as the
        // one left out.
        auto again = core::read_json_value<EmailNodeSpec>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
}

// An array may stand in for the object, its values taken in the order id, smtp, from, to, cc, bcc,
// reply_to, subject, body, html, attachments. The null in sixth place is therefore `bcc` and "r"
// after it is `reply_to`. Moving a field in that order changes the meaning of arrays already
// written.
TEST(EmailNodeSpec, ReadsThePositionalForm) {
    auto full = core::read_json_value<EmailNodeSpec>(
        json::parse(R"(["m",{"host":"h"},"f",["t"],"c",null,"r","s","b","h",[{"filename":"a","from":"b"}]])"));
    ASSERT_TRUE(full) << full.error().with_path();
    EXPECT_EQ(full->cc, Recipients(std::string("c")));
    EXPECT_EQ(full->reply_to, "r");
    EXPECT_EQ(full->attachments.size(), 1u);
    // The values after `subject` may be left out.
    auto short_form =
        core::read_json_value<EmailNodeSpec>(json::parse(R"(["m",{"host":"h"},"f","t",null,null,null,"s"])"));
    // Eight values are the shortest form: `subject` is the eighth and the last required one, and
    // the optional ones before it need a null to hold their place.
    ASSERT_TRUE(short_form) << short_form.error().with_path();
    EXPECT_EQ(short_form->subject, "s");
    EXPECT_TRUE(short_form->attachments.empty());
    // Seven values stop just before `subject`. The message names the full count of 11, not the 8
    // that would have been enough.
    EXPECT_EQ(json_error<EmailNodeSpec>(R"(["m",{"host":"h"},"f","t",null,null,null])"),
              "invalid length 7, expected struct EmailNodeSpec with 11 elements");
}

// A missing member is reported at the record that lacks it ("smtp: missing field `host`"), a
// member with a bad value at its own path ("smtp.host: ..."). Items of a list are named by a
// zero-based index, so the second attachment is `attachments[1]`.
TEST(EmailNodeSpec, RefusesBadSettingsNamingTheField) {
    const std::string ok_rest = R"("from":"f","to":"t","subject":"s")";
    // Splices raw JSON text, so `smtp` may be any value and `more` must bring its own leading
    // comma. For example node("null") gives
    // {"id":"m","smtp":null,"from":"f","to":"t","subject":"s"}.
    auto node = [&](const std::string& smtp, const std::string& more = "") {
        return R"({"id":"m","smtp":)" + smtp + "," + ok_rest + more + "}";
    };
    struct Case {
        std::string input;
        std::string message;
    };
    // An integer outside the range is an invalid value (70000 is above the u16 limit of 65535),
    // while anything of another JSON type is an invalid type. Nothing is converted: "587", "true"
    // and even 20.0 are refused. Recipients have a single message for every mismatch, so ["a",1]
    // is reported at `to` and not at `to[1]`. A null is refused for `attachments`, although it
    // counts as absent for `cc`. An attachment lacking both required members is reported for
    // `filename` first.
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
    for (const auto& c : cases) EXPECT_EQ(json_error<EmailNodeSpec>(c.input), c.message) << c.input;
    // A repeated key is caught where the document still holds both.
    EXPECT_TRUE(core::test_support::yaml_error<EmailNodeSpec>(
                    "{id: m, smtp: {host: h, port: 1, port: 2}, from: f, to: t, subject: s}")
                    .starts_with("smtp: duplicate field `port`"));
    // A repeated key at the top level has no path in front of its message. Only the start is
    // compared, which leaves open what a YAML error adds after it.
    EXPECT_TRUE(
        core::test_support::yaml_error<EmailNodeSpec>("{id: m, smtp: {host: h}, from: f, to: t, to: u, subject: s}")
            .starts_with("duplicate field `to`"));
    // The same fault in JSON gives the same words above, so the two formats must keep sharing one
    // message.
    EXPECT_EQ(core::test_support::yaml_error_without_position<EmailNodeSpec>(
                  "{id: m, smtp: {host: h, username: 42}, from: f, to: t, subject: s}"),
              "smtp.username: invalid type: integer `42`, expected a string");
}

// An absent or blank `security` means starttls, and the mode picks the port unless one is given:
// 587 for starttls, 465 for tls, 25 for none. So " tls\t" is trimmed to tls and gives 465, while
// tls with port 2525 keeps 2525.
TEST(EmailNodeSpec, SecurityPortAndTimeLimit) {
    struct Case {
        std::optional<std::string> security;
        std::optional<std::uint16_t> port;
        SmtpSecurity mode;
        std::uint16_t effective_port;
    };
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
        // The second argument becomes the lead of the error message, as the refused words below
        // show.
        auto mode = parse_smtp_security(c.security, "email node 'm'");
        ASSERT_TRUE(mode) << c.security.value_or("<none>");
        EXPECT_EQ(*mode, c.mode);
        // The port depends on the parsed mode, so parsing has to succeed before the port can be
        // asked for.
        EXPECT_EQ((SmtpSpec{.host = "h", .port = c.port}).effective_port(*mode), c.effective_port);
    }
    // The words are matched by case after trimming, so " STARTTLS " is refused, and the message
    // quotes it without its blanks.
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
    // The time limit is 20 seconds when unset and is otherwise pulled into 1..300 rather than
    // refused: 0 becomes 1 and 1000 becomes 300.
    for (const auto& l : {Limit{std::nullopt, 20}, Limit{0, 1}, Limit{300, 300}, Limit{1000, 300}, Limit{3600, 300}})
        EXPECT_EQ((SmtpSpec{.host = "h", .timeout_secs = l.given}).effective_timeout_secs(), l.secs);
}

// A node that passes the whole check, with the optional SMTP settings, `html` and attachments left
// unset. It must stay valid, or the cases built on it would fail for a reason other than the one
// they name. It is returned by value, so a case can change its own copy freely.
EmailNodeSpec good_node() {
    EmailNodeSpec n;
    n.id = "m";
    n.smtp.host = "mail.example.com";
    n.from = "${sender}";
    n.to = Recipients(std::string("ops@example.com"));
    n.subject = "Report ${day}";
    n.body = "see attachment";
    return n;
}

// Each case breaks one rule of an otherwise good node; the failures come in
// the check's order.
TEST(EmailNodeSpec, DeployChecksInOrder) {
    // Leads every refusal; the 'm' in it is the id set by good_node.
    const std::string P = "email node 'm': ";
    // Ends in "got " so that a case can append the reference that was refused. A record reference
    // such as ${host} is not allowed in the host or username, though the good node has ${day} in
    // its subject.
    const std::string only =
        " may only reference environment variables (${NAME}), secrets (${secret:name}) or variables (${var:NAME}), "
        "got ";
    // Expected for any password that is not a single reference. The text does not quote the value,
    // so a plain password must not turn up in the message.
    const std::string secret =
        P +
        "'smtp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or a "
        "secret reference such as ${secret:sftp_password}; secrets are never stored in the flow";
    using Texts = std::vector<std::string>;
    // `outcome` is either "ok" or the full message, so one string comparison covers passing and
    // failing cases.
    struct Case {
        const char* what;
        std::function<void(EmailNodeSpec&)> change;
        std::string outcome;
    };
    const Case cases[] = {
        {"good", [](auto&) {}, "ok"},
        {"host with a port", [](auto& n) { n.smtp.host = "mail.example.com:2525"; }, "ok"},
        {"blank host", [](auto& n) { n.smtp.host = " "; }, P + "'host' is required"},
        {"scheme", [](auto& n) { n.smtp.host = " smtp://mail "; },
         P + "'host' must be a bare host name or address (no scheme, port or path), got 'smtp://mail'"},
        {"path", [](auto& n) { n.smtp.host = "mail/x"; },
         P + "'host' must be a bare host name or address (no scheme, port or path), got 'mail/x'"},
        {"user in host", [](auto& n) { n.smtp.host = "me@mail"; },
         P + "'host' must be a bare host name or address (no scheme, port or path), got 'me@mail'"},
        {"host line break", [](auto& n) { n.smtp.host = "${SMTP_HOST}\r"; }, P + "'smtp.host' contains a line break"},
        {"host record reference", [](auto& n) { n.smtp.host = "${host}"; }, P + "'smtp.host'" + only + "${host}"},
        {"username reference", [](auto& n) { n.smtp.username = "${user.name}"; },
         P + "'smtp.username'" + only + "${user.name}"},
        {"username line break", [](auto& n) { n.smtp.username = "a\nb"; }, P + "'smtp.username' contains a line break"},
        {"password with username",
         [](auto& n) {
             // The username may be plain text or an allowed reference, the password only a
             // reference; this pair meets both rules.
             n.smtp.username = "${SMTP_USER}";
             n.smtp.password = "${secret:smtp}";
         },
         "ok"},
        {"username alone", [](auto& n) { n.smtp.username = "u"; }, "ok"},
        {"plain password",
         [](auto& n) {
             // A username is present, so the plain password is the only fault. The same message is
             // expected further down without a username, which shows that the form of the password
             // is checked before the need for a username.
             n.smtp.username = "u";
             n.smtp.password = "hunter2";
         },
         secret},
        {"password without username", [](auto& n) { n.smtp.password = "${secret:smtp}"; },
         P + "smtp.password needs smtp.username"},
        {"plain password without username", [](auto& n) { n.smtp.password = "hunter2"; }, secret},
        {"security", [](auto& n) { n.smtp.security = " TLS "; },
         P + "smtp.security must be starttls, tls or none, got 'TLS'"},
        {"port 0", [](auto& n) { n.smtp.port = 0; }, P + "smtp.port must not be 0"},
        {"security before port",
         [](auto& n) {
             // Both settings are wrong and only the security is reported, so it is parsed before
             // the port is looked at.
             n.smtp.port = 0;
             n.smtp.security = "ssl";
         },
         P + "smtp.security must be starttls, tls or none, got 'ssl'"},
        {"port 2525", [](auto& n) { n.smtp.port = 2525; }, "ok"},
        {"html only",
         [](auto& n) {
             // Either of the two bodies is enough by itself.
             n.body.reset();
             n.html = "<p>x</p>";
         },
         "ok"},
        {"blank body", [](auto& n) { n.body = " \n"; }, P + "needs a `body` and/or an `html` template"},
        {"blank body and html",
         [](auto& n) {
             // An empty text and one of blanks both count as no body.
             n.body = "";
             n.html = " ";
         },
         P + "needs a `body` and/or an `html` template"},
        {"no bodies before the subject",
         [](auto& n) {
             // With the subject empty as well, the missing body is the failure that is reported.
             n.body.reset();
             n.subject = "";
         },
         P + "needs a `body` and/or an `html` template"},
        {"blank subject", [](auto& n) { n.subject = "\t"; }, P + "`subject` is required"},
        {"subject before to",
         [](auto& n) {
             // Both are empty; the subject is checked before the recipients.
             n.subject = "";
             n.to = Recipients(std::string());
         },
         P + "`subject` is required"},
        {"empty to", [](auto& n) { n.to = Recipients(std::string()); }, P + "`to` is required"},
        {"empty to list", [](auto& n) { n.to = Recipients(Texts{}); }, P + "`to` is required"},
        {"blank to list", [](auto& n) { n.to = Recipients(Texts{" "}); }, P + "`to` is required"},
        {"one filled text in the list",
         [](auto& n) {
             // One entry that is not blank satisfies the rule, and the blank one beside it is not
             // a failure.
             n.to = Recipients(Texts{" ", "a@x"});
         },
         "ok"},
        // Tested as written: a lone comma passes here and fails when sent.
        {"comma", [](auto& n) { n.to = Recipients(std::string(",")); }, "ok"},
        {"attachment", [](auto& n) { n.attachments = {AttachmentSpec{.filename = "r.csv", .from = "csv"}}; }, "ok"},
        {"blank from",
         [](auto& n) {
             // The first attachment is complete, so this failure is reached only if the check goes
             // on to the second.
             n.attachments = {AttachmentSpec{.filename = "r.csv", .from = "csv"},
                              AttachmentSpec{.filename = "r.csv", .from = " "}};
         },
         P + "every attachment needs `filename` and `from`"},
        {"blank filename", [](auto& n) { n.attachments = {AttachmentSpec{.filename = "", .from = "csv"}}; },
         P + "every attachment needs `filename` and `from`"},
        {"recipients before attachments",
         [](auto& n) {
             // The empty recipient list is reported and the empty attachment is not reached.
             n.to = Recipients(Texts{});
             n.attachments = {AttachmentSpec{.filename = "", .from = ""}};
         },
         P + "`to` is required"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh node, so a change cannot carry over into the next one.
        auto node = good_node();
        c.change(node);
        auto r = check_email_node(node);
        EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.what;
    }
}

// The text must be type/subtype with one slash and something on both sides, followed by any number
// of `; name=value` parameters. Blanks may surround a `;` but not the whole text, and a `;` must
// be followed by a parameter. A quoted value may hold `;` and blanks, so boundary="a;b c" is one
// parameter, but its quote must be closed. An empty text is refused, although leaving content_type
// unset is accepted.
TEST(EmailNodeSpec, AttachmentContentTypeMustBeAMediaType) {
    struct Case {
        const char* content_type;
        bool ok;
    };
    const Case cases[] = {
        {"text/csv", true},
        {"text/csv; charset=utf-8", true},
        {"text/csv;charset=utf-8", true},
        {"application/vnd.ms-excel", true},
        {"text/plain; charset=\"utf-8\"; format=flowed", true},
        {"multipart/mixed; boundary=\"a;b c\"", true},
        {"text/csv ; charset=utf-8", true},
        {"csv", false},
        {"", false},
        {"text/", false},
        {"/csv", false},
        {"text/csv/x", false},
        {" text/csv", false},
        {"text/csv ", false},
        {"text/csv;", false},
        {"text/csv; charset", false},
        {"text/csv; charset=", false},
        {"text/csv; =utf-8", false},
        {"text/csv; charset=\"utf-8", false},
        {"text csv/plain", false},
    };
    for (const auto& c : cases) {
        auto node = good_node();
        // `filename` and `from` are filled in, which leaves the content type as the only thing
        // that can fail.
        node.attachments = {AttachmentSpec{.filename = "a", .from = "b", .content_type = c.content_type}};
        auto r = check_email_node(node);
        // The message quotes the content type as written, blanks included, so ' text/csv' keeps
        // its leading blank.
        EXPECT_EQ(r ? "ok" : r.error().message, c.ok ? "ok"
                                                     : "email node 'm': attachment content_type '" +
                                                           std::string(c.content_type) + "' is not a media type")
            << '"' << c.content_type << '"';
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
