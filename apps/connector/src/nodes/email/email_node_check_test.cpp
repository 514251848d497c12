/*
 * Runs check_email_node on variations of one good node and compares the whole outcome, `ok` or the
 * exact message. The first test pins both the wording and the order of the rules, using cases that
 * break two rules at once to show which is reported. The second feeds media types through an
 * attachment, so is_media_type is tested by way of the node's check. Nothing is sent or rendered.
 */
#include "nodes/email/email_node_check.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelm::pipeline::nodes::email {
namespace {

// The smallest node the tests need to pass: a host, one recipient, a subject and a text body. It
// has no login, html or attachments, so a case that concerns those adds them itself. The port and
// security keep the spec's defaults.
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
    // Spelled out instead of built from the spec, so a change to the prefix shows up as a failing
    // test.
    const std::string P = "email node 'm': ";
    const std::string only =
        " may only reference environment variables (${NAME}), secrets (${secret:name}) or variables (${var:NAME}), "
        "got ";
    // Shared by two cases, a plain password with a username and one without. The same text for
    // both shows that the secret rule is reached before the rule that a password needs a username.
    const std::string secret =
        P +
        "'smtp.password' is a secret and must be a single environment reference such as ${SFTP_PASSWORD} or a "
        "secret reference such as ${secret:sftp_password}; secrets are never stored in the flow";
    using Texts = std::vector<std::string>;
    // `change` edits a fresh copy of the good node, `outcome` is the full text expected back, and
    // `what` only labels a failure.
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
             n.smtp.username = "${SMTP_USER}";
             n.smtp.password = "${secret:smtp}";
         },
         "ok"},
        {"username alone", [](auto& n) { n.smtp.username = "u"; }, "ok"},
        {"plain password",
         [](auto& n) {
             // A username is set so that the password's plain text is the only broken rule.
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
             // Both settings are wrong, and the expected message names the security, which shows
             // that the port is tested last.
             n.smtp.port = 0;
             n.smtp.security = "ssl";
         },
         P + "smtp.security must be starttls, tls or none, got 'ssl'"},
        {"port 2525", [](auto& n) { n.smtp.port = 2525; }, "ok"},
        {"html only",
         [](auto& n) {
             // Removes the text body altogether, so the html template alone has to satisfy the
             // rule.
             n.body.reset();
             n.html = "<p>x</p>";
         },
         "ok"},
        {"blank body", [](auto& n) { n.body = " \n"; }, P + "needs a `body` and/or an `html` template"},
        {"blank body and html",
         [](auto& n) {
             // Both templates are present but blank, which must count the same as both being
             // absent.
             n.body = "";
             n.html = " ";
         },
         P + "needs a `body` and/or an `html` template"},
        {"no bodies before the subject",
         [](auto& n) {
             // With the body gone and the subject empty, the message about the bodies must win.
             n.body.reset();
             n.subject = "";
         },
         P + "needs a `body` and/or an `html` template"},
        {"blank subject", [](auto& n) { n.subject = "\t"; }, P + "`subject` is required"},
        {"subject before to",
         [](auto& n) {
             n.subject = "";
             n.to = Recipients(std::string());
         },
         P + "`subject` is required"},
        {"empty to", [](auto& n) { n.to = Recipients(std::string()); }, P + "`to` is required"},
        {"empty to list", [](auto& n) { n.to = Recipients(Texts{}); }, P + "`to` is required"},
        {"blank to list", [](auto& n) { n.to = Recipients(Texts{" "}); }, P + "`to` is required"},
        {"one filled text in the list",
         [](auto& n) {
             // One filled text is enough; the blank one beside it is not an error.
             n.to = Recipients(Texts{" ", "a@x"});
         },
         "ok"},
        // Tested as written: a lone comma passes here and fails when sent.
        {"comma", [](auto& n) { n.to = Recipients(std::string(",")); }, "ok"},
        {"attachment", [](auto& n) { n.attachments = {AttachmentSpec{.filename = "r.csv", .from = "csv"}}; }, "ok"},
        {"blank from",
         [](auto& n) {
             // The first attachment is good, so the failure can only come from the second, which
             // shows that the check goes on past the first.
             n.attachments = {AttachmentSpec{.filename = "r.csv", .from = "csv"},
                              AttachmentSpec{.filename = "r.csv", .from = " "}};
         },
         P + "every attachment needs `filename` and `from`"},
        {"blank filename", [](auto& n) { n.attachments = {AttachmentSpec{.filename = "", .from = "csv"}}; },
         P + "every attachment needs `filename` and `from`"},
        {"recipients before attachments",
         [](auto& n) {
             // An empty recipient list and a blank attachment together: the recipients are
             // reported and the attachment is never reached.
             n.to = Recipients(Texts{});
             n.attachments = {AttachmentSpec{.filename = "", .from = ""}};
         },
         P + "`to` is required"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so one case's change cannot leak into the next.
        auto node = good_node();
        c.change(node);
        auto r = check_email_node(node);
        // Success is turned into the text `ok`, which lets passing and failing cases share one
        // comparison.
        EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.what;
    }
}

TEST(EmailNodeSpec, AttachmentContentTypeMustBeAMediaType) {
    struct Case {
        const char* content_type;
        bool ok;
    };
    // The refused texts each stop the reader at a different place. `text/csv/x` has a slash where
    // a semicolon must stand, `text/csv;` has no parameter name after it, and `text/csv; charset=`
    // has no value. The semicolon inside `"a;b c"` is accepted because the value is quoted.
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
        // Filename and source are filled, since a blank one would fail before the content type is
        // looked at.
        node.attachments = {AttachmentSpec{.filename = "a", .from = "b", .content_type = c.content_type}};
        auto r = check_email_node(node);
        EXPECT_EQ(r ? "ok" : r.error().message, c.ok ? "ok"
                                                     : "email node 'm': attachment content_type '" +
                                                           std::string(c.content_type) + "' is not a media type")
            << '"' << c.content_type << '"';
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::email
