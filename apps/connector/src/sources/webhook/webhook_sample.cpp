// The capture record of a call that never happened, for flow tests.
#include <nlohmann/json.hpp>

#include "sources/webhook/webhook_settings.hpp"

namespace kelm::sources::webhook {

nlohmann::json WebhookSpec::sample_headers(std::string_view name, const core::Instant& now) const {
    // Null for the other schemes, where a captured "client-id" falls through to the "sample-"
    // text.
    const auto* doku = std::get_if<DokuSignature>(&signature);
    nlohmann::json headers = nlohmann::json::object();
    // The names come trimmed and in lower case, so these exact comparisons also match a setting
    // written "Request-Timestamp".
    for (const auto& header : captured_headers()) {
        if (header == "request-timestamp")
            headers[header] = core::format_rfc3339_seconds(now);
        else if (header == "client-id" && doku != nullptr)
            headers[header] = doku->client_id;
        else
            headers[header] = "sample-" + header;
    }
    // `received_at` uses the same instant but keeps its fraction, 09.250 against 09 in the header.
    return {{"headers", std::move(headers)},
            {"name", std::string(name)},
            {"received_at", core::format_rfc3339_offset(now)}};
}

}  // namespace kelm::sources::webhook
