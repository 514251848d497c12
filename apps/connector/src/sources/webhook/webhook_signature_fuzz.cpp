// Fuzz target for the inbound webhook signature check in its three schemes:
// any headers and body either pass or are refused with a reason, a call that
// passes with the hook's secret is refused under another secret (the check
// depends on the MAC, never on the call alone), and the capture record holds
// only header values of tab and visible ASCII.
//
// Input: one byte choosing the scheme, "name: value" header lines, an empty
// line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "sources/webhook/webhook_signature.hpp"

namespace {

using namespace kelm::sources::webhook;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "webhook_signature_fuzz: %s\n", what);
    std::abort();
}

SignatureSpec scheme(std::uint8_t choice) {
    switch (choice % 5) {
        case 0: return HmacSha256Signature{.header = "X-Signature"};
        case 1:
            return HmacSha256Signature{
                .header = "X-Signature", .prefix = "sha256=", .timestamp_header = "X-Timestamp", .tolerance_secs = 300};
        case 2: return HmacSha256Signature{.header = "X-Signature", .encoding = SignatureEncoding::base64};
        case 3: return DokuSignature{.client_id = "BRN-1", .tolerance_secs = 300};
        default: return GlobaltixSignature{.tolerance_secs = 300, .timestamp_utc_offset_minutes = 420};
    }
}

WebhookRoute hook(std::uint8_t choice, std::string secret) {
    WebhookRoute route;
    route.name = "orders";
    route.spec.signature = scheme(choice);
    route.secret = std::move(secret);
    route.capture_headers = {"client-id", "request-id", "x-signature", "x-timestamp"};
    return route;
}

bool visible_ascii(std::string_view s) {
    for (const unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::pair<std::string, std::string>> headers;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const std::string_view body = rest;
    const HeaderLookup lookup = [&headers](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [key, value] : headers)
            if (kelm::core::eq_ignore_ascii_case(key, name)) return value;
        return std::nullopt;
    };
    const kelm::core::Instant now{1'767'225'600, 0};  // 2026-01-01T00:00:00Z, as the seeds were signed

    const auto checked = verify_webhook_signature(hook(choice, "s3cret-key"), lookup, "/api/hooks/orders", body, now);
    if (!checked) {
        if (webhook_signature_error(checked.error()).empty()) fault("refusal without a reason");
        if (checked.error().kind == WebhookSignatureError::Kind::malformed && checked.error().detail.empty())
            fault("malformed without saying what");
    } else if (verify_webhook_signature(hook(choice, "another-key"), lookup, "/api/hooks/orders", body, now)) {
        fault("a call passed under two secrets");
    }

    const auto capture = webhook_capture_record(hook(choice, "s3cret-key"), lookup, now);
    if (!capture.is_object() || !capture.contains("headers")) fault("capture record without headers");
    for (const auto& [name, value] : capture.at("headers").items())
        if (!value.is_string() || !visible_ascii(value.get<std::string>())) fault("captured a header of other bytes");

    (void)parse_webhook_timestamp(body);
    (void)check_webhook_timestamp(body, 420);
    return 0;
}
