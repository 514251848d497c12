/*
 * Turns live webhook sources of the flow into POST operations under /api/hooks/, together with the
 * security schemes that tell a sender how to sign. add_webhook_operations walks the nodes, skips
 * those that are not usable webhook sources, and asks webhook_security_scheme for the scheme and
 * the headers it needs. SchemeKeys supplies the key that links operation and scheme. The request
 * body comes from source_request_body, which may add an event type's schema to the same parts.
 */
#include "apidoc/webhook_operations.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

namespace kelm::apidoc {

namespace webhook = sources::webhook;

namespace {

// Starts with a space so that it can be appended straight after a full stop; without a tolerance
// nothing is added.
std::string tolerance_sentence(const std::optional<std::uint64_t>& secs, std::string_view what) {
    return secs ? fmt::format(" A {} more than {} s from the server clock is rejected.", what, *secs) : std::string();
}

json header_parameter(std::string_view name, json schema) {
    return json{{"name", name}, {"in", "header"}, {"required", true}, {"schema", std::move(schema)}};
}

// Returns the scheme and the extra header parameters. An unset encoding counts as hex. A timestamp
// header changes the signed text and must also be listed as a parameter, since an apiKey scheme
// can name only one header, here the signature's.
std::pair<json, json> hmac_scheme(std::string_view name, const webhook::HmacSha256Signature& s) {
    const bool hex = s.encoding.value_or(webhook::SignatureEncoding::hex) == webhook::SignatureEncoding::hex;
    std::string description = fmt::format(
        "HMAC-SHA256 over {} with the shared secret of hook `{}`, {} encoded{}.{}",
        s.timestamp_header ? "`{timestamp}.{raw body}`" : "the raw request body", name, hex ? "hex" : "base64",
        s.prefix ? fmt::format(", prefixed with `{}`", *s.prefix) : std::string(),
        tolerance_sentence(s.tolerance_secs, "timestamp"));
    json parameters = json::array();
    if (s.timestamp_header) {
        json parameter = header_parameter(*s.timestamp_header, {{"type", "string"}});
        parameter["description"] = "Send time, unix seconds or RFC 3339; part of the signed text.";
        parameters.push_back(std::move(parameter));
    }
    return {json{{"type", "apiKey"}, {"in", "header"}, {"name", s.header}, {"description", std::move(description)}},
            std::move(parameters)};
}

std::pair<json, json> doku_scheme(std::string_view name, const webhook::DokuSignature& s) {
    // The target is part of the signed text, so a configured one takes precedence; without it a
    // hook named `pay` gives /api/hooks/pay.
    const std::string target = s.request_target ? *s.request_target : fmt::format("/api/hooks/{}", name);
    std::string description = fmt::format(
        "DOKU Non-SNAP notification signature: `Signature: HMACSHA256=` + base64(HMAC-SHA256(secret key, "
        "component)), where the component is the lines `Client-Id:<h>`, `Request-Id:<h>`, `Request-Timestamp:<h>`, "
        "`Request-Target:{}`, `Digest:<base64(SHA-256(body))>` joined by LF (no trailing newline).{}",
        target, tolerance_sentence(s.tolerance_secs, "`Request-Timestamp`"));
    json client = header_parameter("Client-Id", {{"type", "string"}, {"const", s.client_id}});
    client["description"] = "Must equal the configured client id.";
    json parameters = json::array({std::move(client), header_parameter("Request-Id", {{"type", "string"}}),
                                   header_parameter("Request-Timestamp", {{"type", "string"}})});
    return {json{{"type", "apiKey"}, {"in", "header"}, {"name", "Signature"}, {"description", std::move(description)}},
            std::move(parameters)};
}

// The signature travels in the body, so there are no headers to list. An apiKey scheme can point
// only to a header, query or cookie value, so this one uses type http with a descriptive scheme
// word.
std::pair<json, json> globaltix_scheme(const webhook::GlobaltixSignature& s) {
    std::string description = fmt::format(
        "GlobalTix notification signature, carried in the JSON body: `{}` = hex(HMAC-SHA256(notificationSecret, "
        "`<{}>|<{}>`)). It does not cover the rest of the payload.{}",
        s.signature_field.value_or("signature"), s.event_field.value_or("eventType"),
        s.timestamp_field.value_or("timestamp"), tolerance_sentence(s.tolerance_secs, "timestamp"));
    return {json{{"type", "http"}, {"scheme", "body-hmac"}, {"description", std::move(description)}}, json::array()};
}

// Indexed by the variant's position, so the words must stay in the order of SignatureSpec's
// alternatives, one for each; an alternative without a word would read past the array.
std::string_view scheme_word(const webhook::SignatureSpec& signature) {
    constexpr std::string_view words[] = {"hmac_sha256", "doku", "globaltix"};
    return words[signature.index()];
}

// Scheme keys of one document: two hook names that fold to one key must not
// share a scheme, or one sender would read the other hook's signature rule;
// the later name gets "_2", "_3", ... while one name keeps one key.
class SchemeKeys {
public:
    // The names a-b and a.b share the base hook_a_b: the first gets it, the second hook_a_b_2, and
    // asking for a-b again returns hook_a_b. A later name a_b_2 finds its base already taken by
    // that suffix and becomes hook_a_b_2_2. Keys therefore depend on the order of first calls.
    std::string key_of(const std::string& name) {
        if (auto known = by_name_.find(name); known != by_name_.end()) return known->second;
        const std::string base = "hook_" + to_identifier(name);
        std::string key = base;
        // Each base's search goes on where its last one stopped.
        int& n = next_.try_emplace(base, 2).first->second;
        while (taken_.contains(key)) key = fmt::format("{}_{}", base, n++);
        taken_.emplace(key, name);
        by_name_.emplace(name, key);
        return key;
    }

private:
    std::map<std::string, std::string> taken_;    // key -> name
    std::map<std::string, std::string> by_name_;  // name -> key
    std::map<std::string, int> next_;             // base -> next suffix to try
};

json responses(bool allow_ips) {
    // Answers about a record the flow has taken in refer to RunResult, refusals before that to
    // Error.
    json out{
        {"200", json_body("Done (or accepted, with `respond: on_receipt`)", run_result_ref())},
        {"202", json_body("The flow is still running after `wait_ms`", run_result_ref())},
        {"400", json_body("Not a JSON object", error_ref())},
        {"401", json_body("Signature missing or wrong (counted, never routed)", error_ref())},
        {"404", json_body("Unknown or disabled hook", error_ref())},
        {"413", json_body("Body larger than `max_body_bytes`", error_ref())},
        {"422", json_body("A step refused the record; resending it fails again", run_result_ref())},
        {"503", json_body("A step failed transiently; the sender may resend", run_result_ref())},
    };
    if (allow_ips) out["403"] = json_body("The caller's address is not in the hook's `allow_ips`", error_ref());
    return out;
}

}  // namespace

std::pair<json, json> webhook_security_scheme(std::string_view name, const webhook::SignatureSpec& signature) {
    if (const auto* s = std::get_if<webhook::HmacSha256Signature>(&signature)) return hmac_scheme(name, *s);
    if (const auto* s = std::get_if<webhook::DokuSignature>(&signature)) return doku_scheme(name, *s);
    // Must stay last: std::get throws if the variant holds something else, so a further signature
    // type needs its own check above.
    return globaltix_scheme(std::get<webhook::GlobaltixSignature>(signature));
}

void add_webhook_operations(const json& flow, const events::EventCatalogue& catalogue, const LiveNodeIds& live,
                            DocumentParts& parts) {
    if (!flow.is_object() || !flow.contains("nodes") || !flow["nodes"].is_array()) return;
    const json flows = flow.value("flows", json::array());
    SchemeKeys keys;
    for (const auto& node : flow["nodes"]) {
        if (text_member(node, "type") != "source") continue;
        const std::string id = text_member(node, "id");
        if (!live.contains(id)) continue;
        const std::string match = text_member(node, "match");
        // An empty name would give "/api/hooks/", which no call can reach.
        if (match.size() <= 8 || !match.starts_with("webhook:")) continue;
        if (!node.contains("webhook")) continue;
        // Settings that do not parse leave the hook out of the document without an error, as there
        // would be no signature rule to describe.
        auto spec = webhook::WebhookSpec::deserialize(node["webhook"]);
        if (!spec) continue;

        // 8 is the length of "webhook:", so `webhook:order-in` gives `order-in`; the size check
        // above ensures that something is left.
        const std::string name = match.substr(8);
        // Asked for only after the checks, so a skipped node uses up no key.
        const std::string key = keys.key_of(name);
        auto [scheme, parameters] = webhook_security_scheme(name, spec->signature);
        parts.security_schemes[key] = std::move(scheme);

        auto body = source_request_body(parts.schemas, flow, catalogue, id, live);
        const std::string label = flow_label(flows, node);
        const bool on_done = spec->respond.value_or(webhook::RespondMode::on_done) == webhook::RespondMode::on_done;
        const std::string description = fmt::format(
            "Public endpoint of the flow source `webhook:{}` (flow \"{}\"). No bearer token: the call is "
            "authenticated by its signature alone. The body must be a JSON object of at most {} bytes. Answers {}.{}",
            name, label, spec->max_body_bytes.value_or(1048576),
            on_done ? "after the flow has finished with the record (200 done / 422 failed / 503 retry / 202 still "
                      "running after `wait_ms`)"
                    : "as soon as the record is accepted into the flow (200 `accepted`); a later failure is not "
                      "reported to the sender",
            body.event_type ? fmt::format(" The flow validates the record against the event type `{}`.", *body.event_type)
                            : std::string());
        // One key serves as operation id, scheme name and security entry.
        // make_operation_ids_unique may later change the id alone, so the link between operation
        // and scheme holds.
        json operation{
            {"operationId", key},
            {"tags", json::array({"Webhooks"})},
            {"summary", fmt::format("Signed webhook `{}` (flow {})", name, label)},
            {"description", description},
            {"security", json::array({json{{key, json::array()}}})},
            {"parameters", std::move(parameters)},
            {"requestBody", std::move(body.body)},
            {"responses", responses(!spec->allow_ips.empty())},
            {"x-kelm-loom",
             {{"flow", label},
              {"source", id},
              {"respond", on_done ? "on_done" : "on_receipt"},
              {"signature_scheme", scheme_word(spec->signature)}}},
        };
        // Assigns the whole path item. Two live sources with the same hook name share path and
        // key, so the later node's operation and scheme both replace the earlier ones.
        parts.paths["/api/hooks/" + name] = json{{"post", std::move(operation)}};
    }
}

}  // namespace kelm::apidoc
