// Checks of the `connector` section and of sign-in settings that stand on
// their own: identity and timing, the push target and the extra headers
// sent with it, the API listener, sessions and audit retention, and the
// queue and batching options of delivery.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/load/validate_steps.hpp"
#include "core/http_syntax.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"

namespace kelm::config::validation {
namespace {

constexpr std::size_t kMaxPushHeaders = 16;
constexpr std::uint32_t kAuditYears5Days = 1825;

bool is_pusher_header(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    return lower == "host" || lower == "content-type" || lower == "content-length" || lower == "transfer-encoding" ||
           lower == "x-signature" || lower == "x-batch-id" || lower.starts_with("x-kelm-");
}

bool is_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool empty_or_absent(const std::optional<std::string>& s) {
    return !s || s->empty();
}

}  // namespace

Result<void> check_connector_basics(const AppConfig& c) {
    const auto& k = c.connector;
    if (k.name.empty()) return fail("connector.name is required");
    if (k.poll_interval_ms == 0) return fail("connector.poll_interval_ms must be > 0");
    if (k.adapter_read_timeout_ms == 0) return fail("connector.adapter_read_timeout_ms must be > 0");
    // A wildcard origin would let any web page call the API with the
    // browser's credentials; origins are listed one by one.
    for (const auto& origin : k.cors_origins) {
        if (core::trim_unicode(origin) == "*") {
            return fail("connector.cors_origins: '*' is not allowed; list the allowed origins");
        }
    }
    return {};
}

Result<void> check_push_endpoint(const AppConfig& c) {
    const auto& k = c.connector;
    if (!core::is_blank(k.push_endpoint)) {
        if (k.hmac_secret.empty()) return fail("connector.hmac_secret is required when connector.push_endpoint is set");
        return {};
    }
    if (k.backfill) return fail("connector.backfill replays through the push endpoint: set connector.push_endpoint");
    if (k.batch && k.batch->enabled && empty_or_absent(k.batch->endpoint)) {
        return fail("connector.batch.enabled needs connector.push_endpoint or connector.batch.endpoint");
    }
    return {};
}

Result<void> check_push_headers(const AppConfig& c) {
    const auto& headers = c.connector.push_headers;
    if (headers.size() > kMaxPushHeaders) {
        return fail(fmt::format("connector.push_headers lists {} headers (at most 16)", headers.size()));
    }
    for (const auto& [name, value] : headers) {
        if (!core::is_valid_header_name(name)) {
            return fail(fmt::format("connector.push_headers: '{}' is not a valid header name", name));
        }
        if (is_pusher_header(name)) {
            return fail(fmt::format(
                "connector.push_headers: '{}' is set by the pusher itself (signature / body headers)", name));
        }
        if (!is_header_value(value)) {
            return fail(fmt::format(
                "connector.push_headers.{}: the value is not a valid header value (control characters?)", name));
        }
    }
    return {};
}

Result<void> check_api_listener(const AppConfig& c) {
    if (core::is_blank(c.connector.bind_addr)) return fail("connector.bind_addr must not be empty");
    if (c.auth.session_ttl_secs < 60) return fail("auth.session_ttl_secs must be >= 60");
    const std::uint32_t days = c.auth.audit.retention_days;
    if (days == 0) return fail("auth.audit.retention_days must be >= 1");
    if (days < kAuditYears5Days) {
        core::module_logger("kelm_loom::config")
            ->warn(
                "auth.audit.retention_days = {} is below 5 years (1825): RFP NF-08 asks for at least 5 years of audit "
                "logs",
                days);
    }
    return {};
}

Result<void> check_delivery(const AppConfig& c) {
    const auto& k = c.connector;
    if (k.push_queue && k.push_queue->on_full == sinks::OverflowPolicy::Block &&
        (!k.push_queue->enabled || k.push_queue->max_quota_mb == 0)) {
        return fail(
            "connector.push_queue.on_full: block needs push_queue.enabled: true and max_quota_mb > 0 (an unbounded "
            "or volatile queue cannot apply backpressure)");
    }
    if (k.health_report && k.health_report->enabled && k.health_report->endpoint.empty()) {
        return fail("connector.health_report.endpoint is required when enabled");
    }
    if (!k.batch || !k.batch->enabled) return {};
    const auto& b = *k.batch;
    const std::string_view format = b.format ? std::string_view(*b.format) : std::string_view("hmac");
    if (format == "hmac") {
        if (b.max_records == 0) return fail("connector.batch.max_records must be > 0");
        return {};
    }
    if (format == "kelmdesk") {
        if (b.max_records == 0) return fail("connector.batch.max_records must be > 0");
        if (empty_or_absent(b.api_token)) {
            return fail(
                "connector.batch.format=kelmdesk requires connector.batch.api_token (a kd_ connector API key whose "
                "creator holds predictive.iot.ingest)");
        }
        if (!k.push_queue || !k.push_queue->enabled) {
            return fail("connector.batch.format=kelmdesk requires connector.push_queue.enabled");
        }
        if (empty_or_absent(b.endpoint)) {
            return fail(
                "connector.batch.format=kelmdesk requires connector.batch.endpoint (the tenant "
                "/api/rpc/telemetry/batch URL)");
        }
        return {};
    }
    return fail(fmt::format("connector.batch.format must be 'hmac' or 'kelmdesk' (got '{}')", format));
}

}  // namespace kelm::config::validation
