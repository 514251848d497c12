/*
 * Checks which alert settings validate() accepts, which message it gives for those it refuses, and
 * how parse_mailbox reads or rejects one address. The validation tests start from a default
 * AlertConfig and apply one edit to it, so a failure can be put down to that edit. The channel
 * edits build on email() and whatsapp(), which must therefore stay valid themselves; otherwise the
 * refusal cases would report a fault of the base settings. Messages are compared whole, so a
 * change of wording has to be made here too.
 */
#include <functional>

#include <gtest/gtest.h>

#include "telemetry/mailbox.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::telemetry {
namespace {

// Leaves username and password unset, which is valid; the refusal cases set just one of them.
EmailAlertConfig email() {
    EmailAlertConfig e;
    e.smtp_host = "smtp.example.com";
    e.from = "Kelm Loom <loom@example.com>";
    e.to = {"ops@example.com"};
    return e;
}

WhatsAppAlertConfig whatsapp() {
    WhatsAppAlertConfig w;
    w.phone_number_id = "1234567890";
    w.access_token = "token";
    // A leading plus is accepted, although the refusal message asks for digits only.
    w.to = {"+6281234567890"};
    w.template_name = "line_alert_2";
    // The last entry has an opening brace that is never closed. It counts as plain text, not as an
    // unknown placeholder.
    w.params = {"{title}", "{detail} at {time}", "open {"};
    return w;
}

// The list as it ends the unknown placeholder messages. Names and order both matter, since the
// whole text is compared.
const std::string all_placeholders =
    "{title}, {detail}, {severity}, {flow}, {node}, {error}, {count}, {invocation_id}, {time}";

TEST(AlertConfigValidate, AcceptsSoundSettings) {
    // The first edit changes nothing and so checks the defaults. A window of 10 seconds is the
    // smallest accepted; the refusal cases try 9.
    const std::function<void(AlertConfig&)> edits[] = {
        [](AlertConfig&) {},
        [](AlertConfig& a) { a.window_secs = 10; },
        [](AlertConfig& a) { a.webhook_url = "https://hooks.example.com/x"; },
        [](AlertConfig& a) { a.email = email(); },
        [](AlertConfig& a) {
            // Both halves of the login are set; either one alone is refused.
            a.email = email();
            a.email->username = "u";
            a.email->password = "p";
        },
        [](AlertConfig& a) {
            // Plain http, a port and a local host name are all allowed in a webhook URL.
            a.teams = TeamsAlertConfig{"http://teams.local:8080/hook", TeamsFormat::card};
        },
        [](AlertConfig& a) { a.whatsapp = whatsapp(); },
        [](AlertConfig& a) {
            a.whatsapp = whatsapp();
            // The shortest and longest numbers accepted, 6 and 15 digits. The refusal cases use 5
            // and 16, one step outside each end.
            a.whatsapp->to = {"123456", "123456789012345"};
            a.whatsapp->base_url = "https://graph.example.com";
        },
        [](AlertConfig& a) {
            a.telegram = TelegramAlertConfig{"", ""};
        },  // checked when an alert is sent
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        AlertConfig a;
        edits[i](a);
        auto valid = a.validate();
        // The lambdas have no names, so the index tells which edit failed. error() may only be
        // read when there is no value; gtest evaluates the streamed part only on failure.
        EXPECT_TRUE(valid.has_value()) << i << ": " << valid.error().message;
    }
}

TEST(AlertConfigValidate, RefusesWithEachMessageInOrder) {
    using A = AlertConfig;
    // Turns an edit of the e-mail part into an edit of the whole config. The inner lambda captures
    // edit by copy because it outlives this call's parameter.
    const auto with_email = [](std::function<void(EmailAlertConfig&)> edit) {
        return [edit](A& a) {
            a.email = email();
            edit(*a.email);
        };
    };
    const auto with_whatsapp = [](std::function<void(WhatsAppAlertConfig&)> edit) {
        return [edit](A& a) {
            a.whatsapp = whatsapp();
            edit(*a.whatsapp);
        };
    };
    struct Case {
        std::function<void(A&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {[](A& a) {
             // Two faults at once: the window is reported and the URL is not, which fixes the
             // order of the checks.
             a.window_secs = 9;
             a.webhook_url = "ftp://x";
         },
         "window_secs must be at least 10"},
        {[](A& a) { a.webhook_url = "ftp://files.example.com/x"; }, "webhook_url: URL must be http(s)"},
        {[](A& a) { a.webhook_url = "/hooks/alert"; }, "webhook_url: invalid URL: relative URL without a base"},
        {[](A& a) { a.webhook_url = "http://"; }, "webhook_url: invalid URL: empty host"},
        {with_email([](auto& e) {
             // Again two faults, with the host reported before the empty recipient list. A host of
             // two spaces counts as missing.
             e.smtp_host = "  ";
             e.to.clear();
         }),
         "email.smtp_host is required"},
        {with_email([](auto& e) { e.smtp_port = 0; }), "email.smtp_port must not be 0"},
        {with_email([](auto& e) { e.username = "u"; }), "email.username and email.password go together"},
        {with_email([](auto& e) { e.password = "p"; }), "email.username and email.password go together"},
        {with_email([](auto& e) { e.from = "loom.example.com"; }),
         "email.from 'loom.example.com': Missing domain or user"},
        {with_email([](auto& e) { e.to.clear(); }), "email.to needs at least one recipient"},
        {with_email([](auto& e) {
             // The first recipient is valid, so the check must go through the whole list and quote
             // the entry that failed.
             e.to = {"ops@example.com", "Ops <ops@example.com"};
         }),
         "email.to 'Ops <ops@example.com': Unbalanced angle bracket"},
        {[](A& a) {
             // Without a scheme the text is read as a relative URL, so the message speaks of a
             // missing base.
             a.teams = TeamsAlertConfig{"teams", TeamsFormat::card};
         },
         "teams.webhook_url: invalid URL: relative URL without a base"},
        {with_whatsapp([](auto& w) { w.phone_number_id = "12-34"; }),
         "whatsapp.phone_number_id must be the numeric phone number id"},
        {with_whatsapp([](auto& w) { w.phone_number_id = ""; }),
         "whatsapp.phone_number_id must be the numeric phone number id"},
        {with_whatsapp([](auto& w) { w.access_token = ""; }), "whatsapp.access_token is required"},
        {with_whatsapp([](auto& w) { w.to.clear(); }),
         "whatsapp.to needs international numbers, digits only (e.g. 6281234567890)"},
        {with_whatsapp([](auto& w) { w.to = {"62-812-345"}; }),
         "whatsapp.to needs international numbers, digits only (e.g. 6281234567890)"},
        {with_whatsapp([](auto& w) { w.to = {"12345"}; }),
         "whatsapp.to needs international numbers, digits only (e.g. 6281234567890)"},
        {with_whatsapp([](auto& w) { w.to = {"1234567890123456"}; }),
         "whatsapp.to needs international numbers, digits only (e.g. 6281234567890)"},
        {with_whatsapp([](auto& w) { w.template_name = "Line_alert"; }),
         "whatsapp.template must be the approved template name (lowercase letters, digits, _)"},
        {with_whatsapp([](auto& w) {
             // A known placeholder comes first; the message must name {host}, the one that is
             // unknown.
             w.params = {"{title}", "on {host}"};
         }),
         "whatsapp.params: unknown placeholder {host} (use " + all_placeholders + ")"},
        {with_whatsapp([](auto& w) { w.params = {"{}"}; }),
         "whatsapp.params: unknown placeholder {} (use " + all_placeholders + ")"},
        {with_whatsapp([](auto& w) { w.base_url = "graph"; }),
         "whatsapp.base_url: invalid URL: relative URL without a base"},
    };
    for (const auto& c : cases) {
        AlertConfig a;
        c.edit(a);
        auto valid = a.validate();
        // Has to be an ASSERT: the next line reads error(), which is undefined when the result
        // holds a value.
        ASSERT_FALSE(valid.has_value()) << c.message;
        EXPECT_EQ(valid.error().message, c.message);
    }
}

TEST(ParseMailbox, ReadsAddressesAndGivesTheReason) {
    // The quotes belong to the syntax, not to the name, and are gone from the parsed result.
    auto named = parse_mailbox("\"Kelm Loom\" <loom@example.com>");
    ASSERT_TRUE(named.has_value()) << named.error().message;
    EXPECT_EQ(named->name, "Kelm Loom");
    EXPECT_EQ(named->address, "loom@example.com");
    // A bare address without name or angle brackets is a complete mailbox; dots and a plus are
    // allowed in the user part.
    EXPECT_TRUE(parse_mailbox("first.last+tag@mail.example.co").has_value());

    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // One text holds one mailbox: two addresses joined by a comma are refused, so several
    // recipients need separate entries. A dot may stand inside the user part but not at its start,
    // and the domain takes no underscore, leading hyphen or empty label.
    const Case cases[] = {
        {"", "Missing domain or user"},
        {"@example.com", "Missing domain or user"},
        {"user@", "Missing domain or user"},
        {"Ops <ops@example.com", "Unbalanced angle bracket"},
        {"ops@example.com>", "Unbalanced angle bracket"},
        {"us(er@example.com", "Invalid email user"},
        {".user@example.com", "Invalid email user"},
        {"user@exa_mple.com", "Invalid email domain"},
        {"user@-example.com", "Invalid email domain"},
        {"user@example..com", "Invalid email domain"},
        // The reasons the e-mail node gives for the same texts.
        {"a b@example.com", "Invalid email user"},
        {"a@example.com, b@example.com", "Invalid email user"},
        {"a\x01b@example.com", "Invalid input"},
    };
    for (const auto& c : cases) {
        auto mailbox = parse_mailbox(c.text);
        ASSERT_FALSE(mailbox.has_value()) << c.text;
        EXPECT_EQ(mailbox.error().message, c.reason) << c.text;
    }
}

}  // namespace
}  // namespace kelm::telemetry
