// Alert delivery against the HTTP peer's channel stand-ins and the SMTP
// peer (scripts/peers/): what each channel sends, the result texts of the
// answers that matter, and that a Telegram bot token never shows in a
// result.
#include "insight/alert_delivery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "insight/insight_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;
using testing_support::fixed_alert;
using testing_support::HttpPeer;
using testing_support::SmtpPeer;

// Mixed case makes its middle part easy to tell from ordinary text, and the masking test searches
// for that part.
constexpr const char* kBotToken = "7001:SeCrEt-bot-token";

// The socket is a temporary that does not listen and is gone when the function returns, so a
// connection to its port should be refused.
int closed_port() {
    return kelm::test_support::LoopbackSocket({.listen = false}).port();
}

// The form's fields, decoded.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at <= body.size()) {
        // Without a further "&" the find gives npos and min turns it into the end of the body.
        // `at` then becomes size + 1 and the loop ends: in "a=1&b=2" it goes 0, 4, 8.
        const auto amp = std::min(body.find('&', at), body.size());
        const auto pair = body.substr(at, amp - at);
        const auto eq = pair.find('=');
        out[pair.substr(0, eq)] = core::percent_decode(pair.substr(eq + 1), true);
        at = amp + 1;
    }
    return out;
}

// Fixture for the tests that talk to the shared HTTP and SMTP peers. It skips when a peer is not
// installed and fails when one does not start; in both cases the test body does not run.
class AlertDeliveryPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& http = HttpPeer::shared();
        auto& smtp = SmtpPeer::shared();
        if (http.skipped() || smtp.skipped())
            GTEST_SKIP() << "the test peers are not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(http.started()) << "scripts/peers/http.sh start failed";
        ASSERT_TRUE(smtp.started()) << "scripts/peers/smtp.sh start failed";
        // The peers are shared between tests, so requests and mails left by an earlier one are
        // dropped before this one counts its own.
        http.reset();
        smtp.forget_mails();
        hosts_.telegram_api = http.url() + "/telegram";
    }

    // Every channel, each pointed at its stand-in.
    telemetry::AlertConfig every_channel() const {
        const auto& url = HttpPeer::shared().url();
        telemetry::AlertConfig config;
        config.webhook_url = url + "/webhook";
        config.telegram = telemetry::TelegramAlertConfig{kBotToken, "42"};
        telemetry::EmailAlertConfig email;
        email.smtp_host = "127.0.0.1";
        email.smtp_port = SmtpPeer::shared().port("PLAIN");
        email.security = telemetry::SmtpSecurity::none;
        email.from = "Plant <plant@example.com>";
        // One recipient is a bare address and the other has a display name, so both forms pass
        // through the mail code.
        email.to = {"ops@example.com", "Shift <shift@example.com>"};
        email.timeout_secs = 10;
        config.email = email;
        config.teams = telemetry::TeamsAlertConfig{url + "/teams", telemetry::TeamsFormat::text};
        telemetry::WhatsAppAlertConfig wa;
        wa.phone_number_id = "555";
        wa.access_token = "wa-access";
        // One number has a plus sign and one has none; both must arrive as bare digits.
        wa.to = {"+4912", "4913"};
        wa.template_name = "alert";
        // The slash at the end is deliberate: the path expected later has a single slash before
        // the version.
        wa.base_url = url + "/whatsapp/";
        config.whatsapp = wa;
        return config;
    }

    // Copies the recorded requests whose path starts with `prefix`. Each channel has its own first
    // path segment, so this separates them.
    std::vector<json> requests_to(const std::string& prefix) const {
        std::vector<json> out;
        for (auto& r : HttpPeer::shared().requests())
            if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
        return out;
    }

    AlertHosts hosts_;
};

TEST_F(AlertDeliveryPeer, TwoAlertsReachEveryChannelAsOneDigestBesideTheWebhook) {
    const std::vector<core::Alert> alerts{fixed_alert("warning", "Queue high", "at 90%"),
                                          fixed_alert("critical", "Queue full", "dropping")};
    const auto results = deliver_alert(every_channel(), alerts, hosts_);
    // The results are compared as a whole, so their order and wording matter too. WhatsApp and
    // e-mail count recipients where the others give the HTTP status.
    const std::vector<ChannelResult> expected{{"HTTP 200 OK", "webhook", true},
                                              {"HTTP 200 OK", "telegram", true},
                                              {"sent to 2 recipient(s)", "email", true},
                                              {"HTTP 200 OK", "teams", true},
                                              {"sent to 2 recipient(s)", "whatsapp", true}};
    EXPECT_EQ(results, expected);

    const auto webhook = requests_to("/webhook");
    ASSERT_EQ(webhook.size(), 1u);
    EXPECT_EQ(webhook[0]["headers"]["content-type"], "application/json");
    // The access token belongs to the WhatsApp requests and must not appear on another channel.
    EXPECT_EQ(webhook[0]["headers"].count("authorization"), 0u);
    // The webhook gets both alerts one by one, where the other channels get the digest.
    EXPECT_EQ(json::parse(webhook[0]["body"].get<std::string>())["alerts"].size(), 2u);

    const auto telegram = requests_to("/telegram/");
    ASSERT_EQ(telegram.size(), 1u);
    EXPECT_EQ(telegram[0]["path"], std::string("/telegram/bot") + kBotToken + "/sendMessage");
    EXPECT_EQ(telegram[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    const auto form = form_fields(telegram[0]["body"]);
    EXPECT_EQ(form.at("chat_id"), "42");
    // The digest is stamped when it is built.
    EXPECT_TRUE(
        form.at("text").starts_with("\U0001F534 2 alerts\n\n- Queue high: at 90%\n- Queue full: dropping\n\ntime: "))
        << form.at("text");
    // The map returned by form_fields loses the order of the fields, so the order is checked on
    // the raw body.
    EXPECT_TRUE(telegram[0]["body"].get<std::string>().starts_with("chat_id=42&text="));

    const auto teams = requests_to("/teams");
    ASSERT_EQ(teams.size(), 1u);
    EXPECT_EQ(json::parse(teams[0]["body"].get<std::string>())["text"],
              "\U0001F534 **2 alerts**\n\n- Queue high: at 90%\n- Queue full: dropping");

    const auto whatsapp = requests_to("/whatsapp/");
    // Two recipients mean two requests, each with the same parameters and its own "to".
    ASSERT_EQ(whatsapp.size(), 2u);
    EXPECT_EQ(whatsapp[0]["path"], "/whatsapp/v21.0/555/messages");
    EXPECT_EQ(whatsapp[0]["headers"]["authorization"], "Bearer wa-access");
    const auto first = json::parse(whatsapp[0]["body"].get<std::string>());
    EXPECT_EQ(first["to"], "4912");
    // The digest's line break has become a space, since a parameter must be on one line.
    EXPECT_EQ(first["template"]["components"][0]["parameters"], json::parse(R"([{"text":"2 alerts","type":"text"},
                              {"text":"- Queue high: at 90% - Queue full: dropping","type":"text"}])"));
    EXPECT_EQ(json::parse(whatsapp[1]["body"].get<std::string>())["to"], "4913");

    const auto mails = SmtpPeer::shared().mails();
    // Unlike WhatsApp, e-mail sends one message that names both recipients.
    ASSERT_EQ(mails.size(), 1u);
    // The sender and recipients recorded by the peer are bare addresses, without the display names
    // from the configuration.
    EXPECT_EQ(mails[0]["from"], "plant@example.com");
    EXPECT_EQ(mails[0]["to"], json({"ops@example.com", "shift@example.com"}));
    const std::string data = mails[0]["data"];
    EXPECT_NE(data.find("Subject: [kelm-loom] CRITICAL: 2 alerts\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << data;
    EXPECT_EQ(data.find("multipart"), std::string::npos) << data;
}

TEST_F(AlertDeliveryPeer, AnswersAndRefusalsBecomeResults) {
    // Longer than the 200 characters that a result keeps, so the cut shows in the expected text.
    const std::string long_body(300, 'e');
    struct Case {
        const char* what;
        json control;  // what the stand-in answers; null: 200
        std::function<void(telemetry::AlertConfig&)> change;
        // Its channel also decides below whether WhatsApp stays configured.
        ChannelResult expected;
        // Zero shows that the result was reached without contacting the peer.
        std::size_t requests;
    } cases[] = {
        {"a webhook failing with a long body",
         {{"route", "webhook"}, {"status", 500}, {"body", long_body}},
         [](auto& c) { c.telegram.reset(); },
         {"HTTP 500 Internal Server Error " + std::string(200, 'e'), "webhook", false},
         1},
        {"a webhook answering 204",
         {{"route", "webhook"}, {"status", 204}, {"body", ""}},
         [](auto& c) { c.telegram.reset(); },
         {"HTTP 204 No Content", "webhook", true},
         1},
        {"Telegram without a chat id",
         nullptr,
         [](auto& c) {
             // The webhook is removed so that Telegram is the one channel left to give a result.
             c.webhook_url.reset();
             c.telegram->chat_id = "";
         },
         {"bot_token/chat_id empty", "telegram", false},
         0},
        {"WhatsApp refusing each recipient",
         {{"route", "whatsapp"}, {"status", 400}, {"body", "bad"}},
         [](auto& c) {
             c.webhook_url.reset();
             c.telegram.reset();
         },
         {"+4912: HTTP 400 Bad Request bad; 4913: HTTP 400 Bad Request bad", "whatsapp", false},
         2},
        {"WhatsApp without recipients",
         nullptr,
         [](auto& c) {
             c.webhook_url.reset();
             c.telegram.reset();
             // With no recipient the sending loop does not run and nothing can fail, so the result
             // is ok with a count of 0.
             c.whatsapp->to.clear();
         },
         {"sent to 0 recipient(s)", "whatsapp", true},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the answer set and the requests recorded by the previous case, on which the count
        // below depends.
        HttpPeer::shared().reset();
        if (!c.control.is_null()) HttpPeer::shared().control(c.control);
        auto config = every_channel();
        config.email.reset();
        config.teams.reset();
        // Runs before WhatsApp is removed, because some changes reach into config.whatsapp, which
        // must still hold a value then.
        c.change(config);
        if (c.expected.channel != "whatsapp") config.whatsapp.reset();
        const auto results = deliver_alert(config, {fixed_alert("warning", "t", "m")}, hosts_);
        // Exactly one channel is left in each case, so a second result would mean that the setup
        // above no longer isolates it.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], c.expected);
        EXPECT_EQ(HttpPeer::shared().requests().size(), c.requests);
    }
}

TEST_F(AlertDeliveryPeer, AFailedChannelLeavesTheOthersTried) {
    HttpPeer::shared().control({{"route", "webhook"}, {"status", 503}, {"body", "down"}});
    auto config = every_channel();
    // The sender fails to parse, so e-mail fails locally while the webhook fails by its status:
    // two different kinds of failure in one call.
    config.email->from = "not an address";
    const auto results = deliver_alert(config, {fixed_alert("warning", "t", "m")}, hosts_);
    // A failed channel still has its entry, so the positions stay fixed: webhook, Telegram,
    // e-mail, Teams, WhatsApp.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], (ChannelResult{"HTTP 503 Service Unavailable down", "webhook", false}));
    EXPECT_EQ(results[2], (ChannelResult{"from 'not an address': Missing domain or user", "email", false}));
    // These are Telegram, Teams and WhatsApp, the channels that come after or between the two
    // failures.
    for (const std::size_t i : {1, 3, 4}) EXPECT_TRUE(results[i].ok) << results[i].detail;
    EXPECT_TRUE(SmtpPeer::shared().mails().empty());
}

TEST_F(AlertDeliveryPeer, TheBotTokenNeverShowsInAResult) {
    auto config = every_channel();
    // Telegram alone stays configured, since it is the channel whose address contains the token.
    config.webhook_url.reset();
    config.email.reset();
    config.teams.reset();
    config.whatsapp.reset();
    // A server that repeats the address it was asked for.
    HttpPeer::shared().control({{"route", "telegram"}, {"status", 404}, {"body", std::string("no /bot") + kBotToken}});
    // The first two cases end without an HTTP answer, so the client's error text is what gets
    // masked. The third gets a 404 whose body repeats the token, so there it is the body.
    struct Case {
        const char* what;
        std::string api;
    } cases[] = {{"a refused connection", "http://127.0.0.1:" + std::to_string(closed_port())},
                 {"an unknown host", "http://kelm-no-such-host.invalid"},
                 {"an echo of the address", hosts_.telegram_api}};
    for (const auto& c : cases) {
        AlertHosts hosts;
        hosts.telegram_api = c.api;
        const auto results = deliver_alert(config, {fixed_alert("warning", "t", "m")}, hosts);
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_FALSE(results[0].ok) << c.what;
        // An empty detail would pass the search below without proving anything.
        EXPECT_FALSE(results[0].detail.empty()) << c.what;
        // Searching for a part of the token also catches a result in which just some of it was
        // masked.
        EXPECT_EQ(results[0].detail.find("SeCrEt"), std::string::npos) << c.what << ": " << results[0].detail;
    }
    // The echo still says what came back, with the token masked.
    const auto echoed = deliver_alert(config, {fixed_alert("warning", "t", "m")}, hosts_);
    EXPECT_EQ(echoed[0].detail, "HTTP 404 Not Found no /bot***");
}

}  // namespace
}  // namespace kelm::insight
