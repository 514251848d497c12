/*
 * Sends a batch of alerts to the configured channels and turns what happens into one result per
 * channel. deliver_alert folds the batch into one alert, builds each channel's request from it and
 * collects the results; the webhook alone gets the alerts unfolded. The HTTP channels meet in
 * post_alert_request, which picks the client, limits the answer and masks the secret before any
 * answer or error text enters a result. E-mail goes through email_alert instead.
 */
#include "insight/alert_delivery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/char_cut.hpp"
#include "insight/alert_bodies.hpp"
#include "insight/alert_mail.hpp"

namespace kelm::insight {
namespace {

// Every occurrence of `secret` in `text` masked.
std::string without_secret(std::string text, std::string_view secret) {
    // An empty search text matches at each position, so the loop below would insert masks without
    // end.
    if (secret.empty()) return text;
    // The search resumes after the three characters just written, so the mask itself is not
    // searched again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

net::HttpClientRef alert_client() {
    if (auto shared = net::alert_http_client()) return *shared;
    // A client with default settings rather than no alerts at all.
    static const net::HttpClientRef fallback = [] {
        auto options = net::client_builder();
        // A redirect then comes back as the answer itself, and its 3xx status counts as a failure.
        options.follow_redirects = false;
        auto built = net::HttpClient::build(std::move(options));
        return built ? *built : nullptr;
    }();
    return fallback;
}

net::HttpRequest json_post(std::string url, std::string body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

ChannelResult telegram(const telemetry::TelegramAlertConfig& settings, const core::Alert& alert,
                       const AlertHosts& hosts) {
    // Checked before a request is built, so an incomplete configuration causes no traffic.
    if (settings.bot_token.empty() || settings.chat_id.empty()) return {"bot_token/chat_id empty", "telegram", false};
    net::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/bot{}/sendMessage", hosts.telegram_api, settings.bot_token);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = telegram_form(settings.chat_id, alert);
    // The token is part of the address, so it is passed on to be masked in the result.
    return post_alert_request("telegram", request, settings.bot_token);
}

ChannelResult whatsapp(const telemetry::WhatsAppAlertConfig& settings, const core::Alert& alert,
                       const AlertHosts& hosts) {
    const std::string url = whatsapp_url(settings, hosts.whatsapp_api);
    std::vector<std::string> params;
    const std::vector<std::string> templates =
        settings.params.empty() ? std::vector<std::string>{"{title}", "{detail}"} : settings.params;
    // The texts depend on the alert alone, so they are rendered once and shared by the recipients.
    for (const auto& p : templates) params.push_back(render_whatsapp_param(p, alert));
    std::vector<std::string> failures;
    for (const auto& recipient : settings.to) {
        auto request = json_post(url, whatsapp_body(settings, recipient, params));
        request.headers.emplace_back("Authorization", "Bearer " + settings.access_token);
        auto result = post_alert_request("whatsapp", request, settings.access_token);
        // A refusal is noted and the loop goes on to the next recipient. One failure is enough to
        // fail the channel, and its detail then lists just the recipients that failed.
        if (!result.ok) failures.push_back(fmt::format("{}: {}", recipient, result.detail));
    }
    if (!failures.empty()) return {fmt::format("{}", fmt::join(failures, "; ")), "whatsapp", false};
    return {fmt::format("sent to {} recipient(s)", settings.to.size()), "whatsapp", true};
}

}  // namespace

ChannelResult post_alert_request(std::string_view channel, const net::HttpRequest& request, std::string_view secret) {
    const net::HttpClientRef client = alert_client();
    if (!client) return {"cannot build the HTTP client", channel, false};
    // The caller's request is const, so the size limit is set on a copy.
    net::HttpRequest capped = request;
    capped.max_body_bytes = kAlertAnswerMaxBytes;
    const net::HttpOutcome outcome = net::oversized_answer_as_empty(client->send(capped));
    if (!outcome.response) return {without_secret(outcome.detail, secret), channel, false};
    const int status = outcome.response->status;
    if (status >= 200 && status <= 299) return {fmt::format("HTTP {}", net::status_text(status)), channel, true};
    // A server may echo the request address, and with it the token.
    const std::string body = without_secret(outcome.response->body, secret);
    return {fmt::format("HTTP {} {}", net::status_text(status), core::truncate_chars(body, 200)), channel, false};
}

std::vector<ChannelResult> deliver_alert(const telemetry::AlertConfig& config, const std::vector<core::Alert>& alerts,
                                         const AlertHosts& hosts) {
    std::vector<ChannelResult> results;
    // This return also keeps the precondition of combined_alert, which needs at least one alert.
    if (alerts.empty()) return results;
    const core::Alert combined = combined_alert(alerts);
    if (config.webhook_url)
        results.push_back(post_alert_request("webhook", json_post(*config.webhook_url, webhook_body(alerts))));
    if (config.telegram) results.push_back(telegram(*config.telegram, combined, hosts));
    if (config.email) results.push_back(email_alert(*config.email, combined));
    if (config.teams)
        results.push_back(post_alert_request(
            "teams", json_post(config.teams->webhook_url, teams_body(config.teams->format, combined))));
    if (config.whatsapp) results.push_back(whatsapp(*config.whatsapp, combined, hosts));
    return results;
}

}  // namespace kelm::insight
