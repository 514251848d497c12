// Bodies, headers and reply rules of the HTTP bulk sinks.
#include "siem/http_bulk_sink.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/http_syntax.hpp"
#include "core/json_text_reader.hpp"
#include "core/program_version.hpp"
#include "net/http_client.hpp"
#include "privacy/masking.hpp"

namespace kelm::siem {
namespace {

// Header names are compared without regard to case, as HTTP requires. The size test comes first
// because the three-iterator std::equal reads as many characters from b as a holds. Taking
// unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The first `n` characters of UTF-8 text (bytes when it is not UTF-8).
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    // Here `at` is a byte offset and `count` a number of characters. Each round takes one byte and
    // then the continuation bytes (10xxxxxx) after it, so the cut does not fall inside a
    // character: for a two-byte letter after "a", n = 2 ends at byte 3.
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// Elasticsearch can answer a bulk request with 200 although single items failed, so the outcome
// has to be read from the body. A body that is not a JSON object, or whose `errors` is missing or
// anything but the boolean true, counts as delivered.
std::optional<SiemSendError> elastic_items(const std::string& body) {
    auto parsed = core::parse_json_text(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& reply = *parsed;
    auto errors = reply.find("errors");
    if (errors == reply.end() || *errors != true) return std::nullopt;
    bool retryable = false;
    std::optional<std::string> first;
    auto items = reply.find("items");
    if (items != reply.end() && items->is_array()) {
        // The whole batch gets one verdict. Its text comes from the first failed item, but one
        // item worth retrying makes all of it retryable: with items 400 and then 429, the text
        // names 400 and the kind is retryable.
        for (const auto& item : *items) {
            if (!item.is_object() || item.empty()) continue;
            // An item is an object whose single key names the action, such as `index` or `create`.
            // Taking the first member's value works for whichever action is named.
            const auto& result = item.begin().value();
            if (!result.is_object()) continue;
            auto status = result.find("status");
            if (status == result.end() || !status->is_number_integer() || status->get<std::int64_t>() < 0) continue;
            const auto code = status->get<std::int64_t>();
            if (code <= 299) continue;
            if (code == 429 || code > 499) retryable = true;
            if (!first) {
                auto error = result.find("error");
                first = fmt::format("bulk item status {}: {}", code,
                                    error == result.end() ? std::string("null") : json_text(*error));
            }
        }
    }
    // Reached without a failed item when `items` is missing, empty or holds nothing readable. The
    // reply still said errors, so the batch fails, permanently and with a general text.
    std::string text = first.value_or("bulk reported errors");
    return retryable ? SiemSendError::retryable(std::move(text)) : SiemSendError::permanent(std::move(text));
}

// Joins the free functions to a client: http_bulk_request makes the request and http_bulk_reply
// judges the answer. Nothing is kept from one batch to the next, so sending a batch again builds
// its request anew from the same settings.
class HttpBulkSink final : public SiemSink {
public:
    HttpBulkSink(net::HttpClientRef client, HttpBulkTarget target, std::string host)
        : client_(std::move(client)), target_(std::move(target)), host_(std::move(host)) {}

    // Returns none when the batch was delivered. A failure without any response is retryable,
    // since no status exists to judge it by; with a response, the status and body decide.
    std::optional<SiemSendError> send(std::span<const SiemEventPtr> batch) override {
        HttpBulkRequest request = http_bulk_request(target_, batch, host_);
        // The client names the service to the SIEM system; a webhook's own
        // User-Agent header replaces it rather than doubling it.
        if (std::ranges::none_of(request.headers, [](const auto& h) { return same_name(h.first, "User-Agent"); }))
            request.headers.emplace_back("User-Agent", fmt::format("kelm-loom/{}", core::kProgramVersion));
        // The request's parts are moved out here, so the User-Agent test above has to run first.
        const net::HttpRequest post{"POST", std::move(request.url), std::move(request.headers),
                                    std::move(request.body), kBulkAnswerMaxBytes, std::nullopt};
        // An answer over the limit becomes a response with an empty body instead of a transport
        // failure. Otherwise a batch the server had already accepted would be reported as
        // retryable.
        auto outcome = net::oversized_answer_as_empty(client_->send(post));
        if (!outcome.response) {
            // libcurl's own account names the host and port where it can.
            std::string detail = !outcome.error_text.empty() ? outcome.error_text
                                 : !outcome.detail.empty()   ? outcome.detail
                                                             : std::string(net::transport_failure_text(outcome.failure));
            // This text does not pass through http_bulk_reply, which masks reply bodies, so it has
            // to be masked here.
            return SiemSendError::retryable("request failed: " + privacy::redact_text(std::move(detail)));
        }
        return http_bulk_reply(std::holds_alternative<ElasticTarget>(target_), outcome.response->status,
                               outcome.response->body);
    }

private:
    net::HttpClientRef client_;
    HttpBulkTarget target_;
    std::string host_;
};

}  // namespace

// Only a webhook can give an error text. The settings must hold one of the three HTTP kinds: with
// another kind, the std::get for the webhook throws.
std::variant<HttpBulkTarget, std::string> http_bulk_target(const SiemSinkConfig& settings) {
    if (const auto* s = std::get_if<SplunkHecSink>(&settings)) {
        return HttpBulkTarget{HecTarget{s->url, s->token, s->index, s->source.value_or("kelm-loom"),
                                        s->sourcetype.value_or("kelm-loom:json")}};
    }
    if (const auto* e = std::get_if<ElasticSink>(&settings)) {
        std::string url = e->url;
        while (url.ends_with('/')) url.pop_back();
        // An API key takes precedence over a username and password. A username without a password,
        // or the reverse, sends no Authorization header.
        std::optional<std::string> authorization;
        if (e->api_key) {
            authorization = "ApiKey " + *e->api_key;
        } else if (e->username && e->password) {
            authorization = "Basic " + core::base64_encode(*e->username + ":" + *e->password);
        }
        return HttpBulkTarget{ElasticTarget{url + "/_bulk", std::move(authorization), e->index}};
    }
    const auto& w = std::get<WebhookSink>(settings);
    WebhookTarget target{w.url, {}, w.format};
    // The first bad header ends the conversion. The error names the header but leaves out its
    // value, which may be a credential.
    for (const auto& [name, value] : w.headers) {
        if (!core::is_valid_header_name(name)) return fmt::format("header '{}': invalid header name", name);
        // Control characters other than tab are refused, among them CR and LF, which would end the
        // header line early. The unsigned parameter matters: as negative chars, bytes above 127
        // would be below 32 and be refused too.
        if (std::ranges::any_of(value, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; })) {
            return fmt::format("header '{}': failed to parse header value", name);
        }
        target.headers.emplace_back(name, value);
    }
    return HttpBulkTarget{std::move(target)};
}

// Builds the request without sending it, so bodies can be checked byte for byte. An empty batch
// gives an empty body in the line formats and [] in the array format.
HttpBulkRequest http_bulk_request(const HttpBulkTarget& target, std::span<const SiemEventPtr> batch,
                                  const std::string& host) {
    HttpBulkRequest r;
    if (const auto* hec = std::get_if<HecTarget>(&target)) {
        r.url = hec->url;
        r.headers = {{"Authorization", "Splunk " + hec->token}, {"Content-Type", "application/json"}};
        for (const auto& e : batch) {
            // The JSON library sorts object keys, so each line begins with `event` and ends with
            // `time`, whatever the order here. The time is in seconds with milliseconds as the
            // fraction: 1772368496789 ms becomes 1772368496.789.
            nlohmann::json line{{"event", e->to_json(host)},
                                {"host", host},
                                {"source", hec->source},
                                {"sourcetype", hec->sourcetype},
                                {"time", static_cast<double>(e->time.unix_millis()) / 1000.0}};
            if (hec->index) line["index"] = *hec->index;
            r.body += json_text(line);
            r.body += '\n';
        }
    } else if (const auto* el = std::get_if<ElasticTarget>(&target)) {
        r.url = el->bulk_url;
        if (el->authorization) r.headers.emplace_back("Authorization", *el->authorization);
        r.headers.emplace_back("Content-Type", "application/x-ndjson");
        for (const auto& e : batch) {
            // Each document needs its action line directly before it. The event's own id serves as
            // `_id`, so a batch sent again replaces the documents already stored instead of adding
            // copies. The bulk format also requires the newline after the last line.
            r.body += json_text(nlohmann::json{{"index", {{"_id", e->id}, {"_index", el->index}}}});
            r.body += '\n';
            r.body += json_text(e->to_json(host));
            r.body += '\n';
        }
    } else {
        const auto& w = std::get<WebhookTarget>(target);
        r.url = w.url;
        r.headers = w.headers;
        // A configured Content-Type replaces the default: two would leave the
        // receiver to pick one.
        const bool own_type = std::ranges::any_of(w.headers, [](const auto& h) { return same_name(h.first, "Content-Type"); });
        if (w.format == WebhookFormat::ndjson) {
            if (!own_type) r.headers.emplace_back("Content-Type", "application/x-ndjson");
            for (const auto& e : batch) {
                r.body += json_text(e->to_json(host));
                r.body += '\n';
            }
        } else {
            if (!own_type) r.headers.emplace_back("Content-Type", "application/json");
            auto array = nlohmann::json::array();
            for (const auto& e : batch) array.push_back(e->to_json(host));
            r.body = json_text(array);
        }
    }
    return r;
}

// A status outside 2xx settles the result without a look at the items. Within 2xx, a body matters
// only for Elasticsearch; the other kinds count as delivered whatever they answer.
std::optional<SiemSendError> http_bulk_reply(bool elastic, int status, const std::string& body) {
    if (status < 200 || status > 299) {
        // Masked before the cut: a token the collector quotes across the
        // 200th character would otherwise keep its front part in the clear.
        // The window reaches well past any secret that starts within it.
        std::string text =
            fmt::format("HTTP {}: {}", net::status_text(status),
                        body.empty() ? std::string("(empty body)")
                                     : first_chars(privacy::redact_text(body.substr(0, 64 * 1024)), 200));
        // These statuses can pass with time, so the same batch may succeed later. The rest are
        // permanent, including the 3xx codes, which arrive here because the client does not follow
        // redirects.
        const bool retry = status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
        return retry ? SiemSendError::retryable(std::move(text)) : SiemSendError::permanent(std::move(text));
    }
    if (!elastic) return std::nullopt;
    return elastic_items(body);
}

// Settings are checked before a client is built, so a bad webhook header is reported without any
// client. Both kinds of failure come back as text in the second alternative and not as an
// exception.
std::variant<std::unique_ptr<SiemSink>, std::string> build_http_bulk_sink(const SiemSinkConfig& settings,
                                                                          std::string host) {
    auto target = http_bulk_target(settings);
    if (auto* error = std::get_if<std::string>(&target)) return std::move(*error);
    auto options = net::client_builder();
    options.request_timeout = std::chrono::seconds(15);
    // A followed 301/302/303 sends the batch again as a GET without its body,
    // and a page answering that would count the batch as delivered.
    options.follow_redirects = false;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return client.error().message;
    return std::unique_ptr<SiemSink>(
        std::make_unique<HttpBulkSink>(std::move(*client), std::move(std::get<HttpBulkTarget>(target)), std::move(host)));
}

}  // namespace kelm::siem
