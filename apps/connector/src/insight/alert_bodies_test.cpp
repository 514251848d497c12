/*
 * Checks the body builders by comparing their results with literal strings, without any network.
 * The alerts come from fixed_alert, which gives them a known kind and time, so whole JSON bodies
 * can be compared byte for byte. The cases concentrate on the edges: optional members, repeated
 * detail keys, unknown placeholders and both sides of the length limits.
 */
#include "insight/alert_bodies.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "insight/alert_record.hpp"
#include "insight/insight_test_support.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;
using testing_support::fixed_alert;

// These are std::string rather than literals so that they can be joined with the raw strings of
// the expected bodies by +.
const std::string kRed = "\U0001F534";
const std::string kOrange = "\U0001F7E0";

TEST(AlertText, SingleLine) {
    struct Case {
        // Each line break character is replaced on its own, so CR LF leaves two spaces and not
        // one.
        std::string in, out;
    } cases[] = {{"a\r\nb", "a  b"}, {"a\nb\rc", "a b c"}, {"plain text", "plain text"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(to_single_line(c.in), c.out) << c.in;
}

TEST(AlertBodies, OneAlertGoesAsItselfSeveralAsADigest) {
    const auto one = fixed_alert("warning", "Queue high", "at 90%");
    EXPECT_EQ(combined_alert({one}).title, "Queue high");

    // The critical alert comes second, so the digest must look at more than the first member to
    // get its severity.
    const auto digest = combined_alert({one, fixed_alert("critical", "Queue full", "dropping")});
    EXPECT_EQ(digest.kind, "digest");
    EXPECT_EQ(digest.severity, "critical");
    EXPECT_EQ(digest.title, "2 alerts");
    EXPECT_EQ(digest.message, "- Queue high: at 90%\n- Queue full: dropping");
    // Only the exact word counts as critical.
    EXPECT_EQ(combined_alert({one, fixed_alert("Critical", "b", "c")}).severity, "warning");
    EXPECT_EQ(severity_emoji("critical"), kRed);
    EXPECT_EQ(severity_emoji("CRITICAL"), kOrange);
}

TEST(AlertBodies, WebhookBodySortedWithOptionalMembersOnlyWhenSet) {
    auto full = fixed_alert("critical", "Lost", "records lost");
    full.sink = "push";
    full.error = "disk full";
    full.value = 12.5;
    // The keys are given in reverse order to show that the body sorts them.
    full.details = {{"z", "last"}, {"a", "first"}};
    auto bare = fixed_alert("warning", "Odd", "value");
    // NaN must come out as null. This alert also has no sink, error or details: the expected text
    // shows "sink" as null and the other two absent.
    bare.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(webhook_body({full, bare}),
              R"({"alerts":[{"details":{"a":"first","z":"last"},"error":"disk full","kind":"queue_high",)"
              R"("message":"records lost","severity":"critical","sink":"push","time":"2023-11-14T22:13:20Z",)"
              R"("title":"Lost","value":12.5},{"kind":"queue_high","message":"value","severity":"warning",)"
              R"("sink":null,"time":"2023-11-14T22:13:20Z","title":"Odd","value":null}],"service":"kelm-loom"})");
}

TEST(AlertBodies, TelegramFormCarriesChatIdThenTextCutTo4000Characters) {
    // A multi-byte title makes the cut count characters, not bytes.
    const auto alert = fixed_alert("critical", std::string(2500, 'x') + "\u00e9", std::string(2500, 'y'));
    // The space in the chat id shows that it is percent-encoded as well, as %20.
    const std::string form = telegram_form("-100 42", alert);
    ASSERT_TRUE(form.starts_with("chat_id=-100%2042&text="));
    // The 6 is the length of "&text=", so decoding starts at the first character of the value.
    const std::string text = core::percent_decode(form.substr(form.find("&text=") + 6));
    const std::string expected_start = kRed + " " + std::string(2500, 'x') + "\u00e9\n\n";
    EXPECT_TRUE(text.starts_with(expected_start));
    // emoji, space, 2501 title characters, two line feeds, then the message.
    EXPECT_EQ(text.size(), expected_start.size() + (4000 - 2505));
    // The cut is plain here, unlike the WhatsApp parameter, which ends in an ellipsis when
    // shortened.
    EXPECT_EQ(text.find("\u2026"), std::string::npos);
}

TEST(AlertBodies, SubjectHasPrefixUpperCaseSeverityAndOneLineTitle) {
    // No prefix is set at first, so the default one is expected.
    telemetry::EmailAlertConfig email;
    const auto alert = fixed_alert("warning", "Line 4\r\nstopped", "m");
    EXPECT_EQ(alert_subject(email, alert), "[kelm-loom] WARNING: Line 4  stopped");
    email.subject_prefix = "[plant]";
    EXPECT_EQ(alert_subject(email, alert), "[plant] WARNING: Line 4  stopped");
}

TEST(AlertBodies, TeamsTextAndCardBytes) {
    // Without details the text form ends after the message, and the card's fact list holds the
    // time alone.
    auto alert = fixed_alert("warning", "Queue high", "at 90%");
    EXPECT_EQ(teams_body(telemetry::TeamsFormat::text, alert),
              R"({"text":")" + kOrange + R"( **Queue high**\n\nat 90%"})");
    EXPECT_EQ(teams_body(telemetry::TeamsFormat::card, alert),
              R"({"attachments":[{"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
              R"("body":[{"color":"Warning","size":"Medium","text":")" +
                  kOrange +
                  R"( Queue high","type":"TextBlock","weight":"Bolder","wrap":true},)"
                  R"({"text":"at 90%","type":"TextBlock","wrap":true},)"
                  R"({"facts":[{"title":"time","value":"2023-11-14T22:13:20Z"}],"type":"FactSet"}],)"
                  R"("msteams":{"width":"Full"},"type":"AdaptiveCard","version":"1.4"},)"
                  R"("contentType":"application/vnd.microsoft.card.adaptive","contentUrl":null}],"type":"message"})");

    alert.severity = "critical";
    alert.details = {{"queue", "push"}};
    EXPECT_EQ(teams_body(telemetry::TeamsFormat::text, alert),
              R"({"text":")" + kRed + R"( **Queue high**\n\nat 90%\n\n**queue:** push"})");
    // The layout was compared as bytes above, so this part parses the card and looks just at the
    // members that change.
    const auto card = json::parse(teams_body(telemetry::TeamsFormat::card, alert));
    const auto& body = card["attachments"][0]["content"]["body"];
    EXPECT_EQ(body[0]["color"], "Attention");
    // The fact set is the third body element, after the title and the message. The detail comes
    // before the time.
    EXPECT_EQ(body[2]["facts"], json::parse(R"([{"title":"queue","value":"push"},
                                                {"title":"time","value":"2023-11-14T22:13:20Z"}])"));
}

TEST(AlertBodies, WhatsAppParameters) {
    auto alert = fixed_alert("critical", "Node failed", "line one\n\nline   two\nthree");
    // "flow" occurs twice and "node" not at all, for the cases of the first match and of the dash.
    alert.details = {{"flow", "Orders"}, {"count", "3"}, {"flow", "second"}};
    // The copy is taken after the details are set, so the two alerts differ in the error alone.
    auto with_error = alert;
    with_error.error = "timed out";
    // The last two cases sit on either side of the limit: 1024 letters pass unchanged, while 1025
    // become 1023 and an ellipsis, which is 1024 characters again.
    struct Case {
        const char* what;
        std::string param;
        core::Alert alert;
        std::string out;
    } cases[] = {
        {"title and message on one line", "{title}: {detail}", alert, "Node failed: line one line two three"},
        {"a missing detail", "node {node}", alert, "node -"},
        {"the first detail of a key", "{flow}/{count}", alert, "Orders/3"},
        {"error falls back to the message", "{error}", alert, "line one line two three"},
        {"error when set", "{error}", with_error, "timed out"},
        {"severity and time", "{severity} {time}", alert, "critical 2023-11-14T22:13:20Z"},
        {"an unknown placeholder kept", "{nope} {title}", alert, "{nope} Node failed"},
        {"a brace without its end", "{title {title}", alert, "{title Node failed"},
        {"empty after trimming", "  \n ", alert, "-"},
        {"1024 characters stay", std::string(1024, 'a'), alert, std::string(1024, 'a')},
        {"longer is cut to 1023 and an ellipsis", std::string(1025, 'a'), alert, std::string(1023, 'a') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_whatsapp_param(c.param, c.alert), c.out) << c.what;
}

TEST(AlertBodies, WhatsAppRequest) {
    telemetry::WhatsAppAlertConfig settings;
    settings.phone_number_id = "555";
    settings.template_name = "alert";
    // Neither base nor version is set yet, so this shows both defaults.
    EXPECT_EQ(whatsapp_url(settings, "https://graph.example"), "https://graph.example/v21.0/555/messages");
    // Two slashes at the end check that the base loses all of them and not just one.
    settings.base_url = "http://127.0.0.1:9/wa//";
    settings.api_version = "v19.0";
    EXPECT_EQ(whatsapp_url(settings, "https://graph.example"), "http://127.0.0.1:9/wa/v19.0/555/messages");
    // Both plus signs must go from the recipient, and the unset language becomes "en_US".
    EXPECT_EQ(whatsapp_body(settings, "++4912345", {"a", "b"}),
              R"({"messaging_product":"whatsapp","template":{"components":[{"parameters":[{"text":"a","type":"text"},)"
              R"({"text":"b","type":"text"}],"type":"body"}],"language":{"code":"en_US"},"name":"alert"},)"
              R"("to":"4912345","type":"template"})");
}

}  // namespace
}  // namespace kelm::insight
