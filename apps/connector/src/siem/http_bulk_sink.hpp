// The SIEM sinks that post a whole batch in one HTTP request: a Splunk
// HTTP event collector, an Elasticsearch `_bulk` endpoint, or any webhook
// taking NDJSON or a JSON array. They differ in body, content type and
// authorization; they share the client, the status rules and the texts.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "siem/siem_settings.hpp"
#include "siem/siem_sink.hpp"

namespace kelm::siem {

struct HecTarget {
    std::string url, token;
    std::optional<std::string> index;
    std::string source, sourcetype;
};
struct ElasticTarget {
    std::string bulk_url;
    std::optional<std::string> authorization;
    std::string index;
};
struct WebhookTarget {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // checked, in the map's order
    WebhookFormat format = WebhookFormat::ndjson;
};
using HttpBulkTarget = std::variant<HecTarget, ElasticTarget, WebhookTarget>;

// The request settings of an HTTP kind; an error text for a webhook header
// that cannot be sent ("header '<name>': ...").
std::variant<HttpBulkTarget, std::string> http_bulk_target(const SiemSinkConfig& settings);

struct HttpBulkRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
HttpBulkRequest http_bulk_request(const HttpBulkTarget& target, std::span<const SiemEventPtr> batch,
                                  const std::string& host);

// The most of a reply that is read: an Elastic bulk reply lists an item per
// event. A longer body counts as empty.
inline constexpr std::size_t kBulkAnswerMaxBytes = 16 * 1024 * 1024;

// The result of a reply: none for a delivered batch.
std::optional<SiemSendError> http_bulk_reply(bool elastic, int status, const std::string& body);

// The sink for an HTTP kind, with its own client (15 s per request); the
// error is the client library's text or a bad webhook header.
std::variant<std::unique_ptr<SiemSink>, std::string> build_http_bulk_sink(const SiemSinkConfig& settings,
                                                                          std::string host);

}  // namespace kelm::siem
