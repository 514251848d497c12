// Reading one answer of an http or soap node into the record, or into the
// message of a final or retryable failure.
#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "flow/openapi/schema_validate.hpp"
#include "flow/records/trace_step.hpp"
#include "net/http_client.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/soap/wsdl/soap_fault.hpp"
#include "secrets/secret_registry.hpp"
#include "xml/xml_value.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    // Counts code points, not bytes: each pass steps over one lead byte and then over its
    // continuation bytes (10xxxxxx), so valid UTF-8 is never cut inside a character. For "aé" (61
    // C3 A9) and a count of 2, `at` goes 1, 2, 3 and all three bytes stay. Shorter text comes back
    // whole.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// The options are filled by position, so the order here has to match the field order of
// XmlToJsonOptions.
xml::XmlToJsonOptions xml_options(const soap::SoapCall& call) {
    return xml::XmlToJsonOptions{call.response.attr_prefix, call.response.text_key, call.response.arrays,
                                 call.response.strip_prefixes, call.response.typed};
}

// `fresh` matters only to the kinds that fetch a token; the others give one text either way. A
// kind without its own branch falls through to the last return, so a new kind needs its branch
// above that. The views point at string literals and stay valid after the call.
std::string_view auth_hint(std::string_view kind, bool fresh) {
    if (kind == "bearer") return "the bearer token was rejected (expired or revoked?)";
    if (kind == "basic") return "the username/password were rejected";
    if (kind == "oauth2_client_credentials")
        return fresh ? "the API still rejected a freshly issued OAuth2 token: check the client id/secret, the scope "
                       "and that the integration is enabled for this API"
                     : "the OAuth2 access token was rejected";
    if (kind == "oauth1_tba")
        return "TBA credentials were rejected: check consumer key/secret, token id/secret, the realm (account id; "
               "sandbox accounts use e.g. 1234567_SB1) and that the integration record and role are enabled";
    if (kind == "oauth2_jwt_bearer")
        return fresh ? "the API still rejected a freshly issued OAuth2 token: check the client id, the certificate id "
                       "(key_id), that the certificate is uploaded and mapped to the integration, the scope and the "
                       "role"
                     : "the OAuth2 access token was rejected";
    if (kind == "login_bearer")
        return fresh ? "the API still rejected a token it had just issued at login: check the account's permissions "
                       "and any extra headers the API requires"
                     : "the bearer token was rejected (expired or revoked)";
    return "the DOKU signature was rejected: check the Client-Id, the secret key, the environment (sandbox vs "
           "production) and that the request path has not been rewritten";
}

// Masked whole, then cut: a secret the detail echoes across the cut would
// keep its first characters in clear.
template <class Mask>
std::string fault_text(const pipeline::soap::SoapFault& fault, const Mask& mask) {
    std::string text = secrets::redact_secret_values(mask(fmt::format("SOAP Fault {}: {}", fault.code, fault.string)));
    // A null detail leaves the parenthesis out altogether. The limit of 300 characters applies to
    // the detail alone; the fault's code and string are kept at full length.
    if (!fault.detail.is_null()) {
        const std::string detail = secrets::redact_secret_values(mask(core::to_json_text(fault.detail)));
        text += fmt::format(" (detail: {})", first_chars(detail, 300));
    }
    return text;
}

// What a SOAP body reads as: an error, a fault, or the answer value.
struct SoapRead {
    // At most one of `error` and `fault` is set. With neither set, `value` is the answer, and it
    // may be null for an empty Body.
    std::optional<std::string> error;
    std::optional<pipeline::soap::SoapFault> fault;
    nlohmann::json value;
};

SoapRead read_soap(const std::string& body, const soap::SoapCall& call) {
    std::string text = core::utf8_lossy(body);
    // Steps over every leading byte order mark, not just the first: two of them give skip = 6.
    // Each match consumes three bytes that are there, so `skip` never passes the end of the text,
    // where compare would throw.
    std::size_t skip = 0;
    while (text.compare(skip, 3, "\xEF\xBB\xBF") == 0) skip += 3;
    text.erase(0, skip);
    xml::XmlDocument doc;
    if (auto parsed = xml::parse_xml(text, doc); !parsed) return {parsed.error().message, std::nullopt, nullptr};
    const auto root = doc.root();
    const std::string_view local = xml::xml_local_name(root.name());
    if (local != "Envelope")
        return {fmt::format("not a SOAP envelope (root element <{}>)", local), std::nullopt, nullptr};
    const auto soap_body = xml::find_child_element(root, "Body");
    if (!soap_body) return {std::string("SOAP envelope has no <Body>"), std::nullopt, nullptr};
    // The first child can be a comment or text, so this walks on to the first element. An empty
    // Body ends with a null node, which tests as false below.
    pugi::xml_node first = soap_body->first_child();
    while (first && first.type() != pugi::node_element) first = first.next_sibling();
    // The fault test comes before the body_only choice, so a fault is recognised in both modes.
    // Only the first element of the Body is looked at.
    if (first && xml::xml_local_name(first.name()) == "Fault")
        return {std::nullopt, pipeline::soap::soap_fault_to_error(first, call.response), nullptr};
    if (!call.body_only) {
        auto whole = xml::xml_to_value(text, xml_options(call));
        if (!whole) return {whole.error().message, std::nullopt, nullptr};
        return {std::nullopt, std::nullopt, std::move(*whole)};
    }
    // An empty Body is a successful answer with a null value, not an error.
    if (!first) return {std::nullopt, std::nullopt, nullptr};
    const auto options = xml_options(call);
    // The inner pair of name and value makes nlohmann build an object with one key, named after
    // the element. Further elements in the Body are not read in this mode.
    return {std::nullopt, std::nullopt,
            nlohmann::json{
                {xml::xml_display_name(first, options.strip_prefixes), xml::xml_element_to_value(first, options)}}};
}

}  // namespace

// Ends a good answer: the value goes under metadata[key] of the record when merging, or else
// becomes the record. With merging on, {"id": 7} becomes {"id": 7, "metadata": {"http_response":
// ...}}. A record that is not an object has no place for metadata and is replaced even then.
records::NodeOutcome HttpNode::succeed(records::Frame frame, nlohmann::json value, int status) const {
    const std::string key = config_.soap ? config_.soap->answer_key : "http_response";
    const nlohmann::json& record = frame.value.get();
    if (config_.merge && record.is_object()) {
        const auto metadata = record.find("metadata");
        // A string index on a JSON string or number throws in nlohmann, so an existing metadata
        // must be an object before it is indexed. A missing one is created by the assignment
        // below, and other keys in it are kept.
        if (metadata == record.end() || metadata->is_object()) {
            nlohmann::json merged = record;
            merged["metadata"][key] = std::move(value);
            frame.value.set(std::move(merged));
        }
    } else {
        frame.value.set(std::move(value));
    }
    records::trace_node_step(frame, config_.id, kind(), "out", model::TraceStatus::Ok, fmt::format("HTTP {}", status));
    // Filled with push_back because an initializer list would copy the frame instead of moving it.
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

records::NodeOutcome HttpNode::status_failure(records::Frame frame, const HttpAnswer& answer) const {
    const auto secrets = masked_values(answer.auth, answer.env_values);
    const auto mask = [&](std::string text) {
        return mask_call_text(std::move(text), answer.extra_secret ? *answer.extra_secret : std::nullopt, secrets);
    };
    // Masked whole, then cut: a secret the answer echoes across the cut
    // would keep its first characters in clear.
    const std::string snippet = first_chars(secrets::redact_secret_values(mask(core::utf8_lossy(answer.body))), 200);
    // A 401 on a node with auth is always final, and its message names the auth kind with a hint.
    // Without auth it takes the general path below, which is final for 401 too.
    if (answer.status == 401 && config_.auth) {
        // A repeated call or a newly issued token counts as fresh, which turns the hint from the
        // token itself to the account's setup.
        const bool fresh = answer.repeat || (answer.auth && answer.auth->token_use && answer.auth->token_use->fresh);
        const auto kind_text = config_.auth->kind_name();
        return fail(std::move(frame), mask(fmt::format("http {} {} returned 401 Unauthorized ({}): {}: {}", method(),
                                                       answer.host, kind_text, auth_hint(kind_text, fresh), snippet)));
    }
    std::string message = mask(fmt::format("{} {} {} returned {}: {}", kind(), method(), answer.host,
                                           net::status_text(answer.status), snippet));
    // Server errors, 408 and 429 may pass, so they are retried; everything else is final. 503
    // gives a retry, 404 a failure, and so does a redirect such as 302, since only 200 to 299
    // counts as success.
    if ((answer.status >= 500 && answer.status <= 599) || answer.status == 408 || answer.status == 429)
        return retry(std::move(frame), std::move(message));
    return fail(std::move(frame), std::move(message));
}

records::NodeOutcome HttpNode::handle_response(records::Frame frame, const HttpAnswer& answer) const {
    const bool ok = answer.status >= 200 && answer.status <= 299;
    if (!config_.soap) {
        // The status is checked before the body is parsed, so a 502 with an HTML page is retried
        // rather than failed as invalid JSON.
        if (!ok) return status_failure(std::move(frame), answer);
        nlohmann::json value;
        if (answer.json) {
            auto parsed = core::parse_json_text(answer.body);
            if (!parsed)
                return fail(std::move(frame),
                            fmt::format("http {}: invalid JSON response: {}", answer.host, parsed.error().message));
            value = std::move(*parsed);
        } else {
            // Invalid bytes are replaced here because nlohmann throws when it serialises a string
            // that is not UTF-8.
            value = core::utf8_lossy(answer.body);
        }
        if (config_.openapi) {
            const auto& ref = *config_.openapi;
            std::optional<std::string> problem;
            const auto operation = shared_.openapi ? shared_.openapi->operation(ref.document, ref.operation)
                                                   : std::optional<openapi::OpenApiOperation>();
            // An operation that can't be found, or no OpenAPI store at all, fails the record
            // instead of skipping the check.
            if (!operation) {
                problem = fmt::format("OpenAPI op '{}#{}' not loaded", ref.document, ref.operation);
            } else {
                // Points into `operation`, so it must not be used beyond that object's scope.
                const nlohmann::json* schema = nullptr;
                for (const std::string& key :
                     {fmt::format("{:03}", answer.status), std::string("default"), std::string("2XX")})
                    if (const auto found = operation->responses.find(key); found != operation->responses.end()) {
                        schema = &found->second;
                        break;
                    }
                // An operation that declares none of the tried keys lets the body through
                // unchecked.
                if (schema)
                    if (auto m = openapi::validate_against_schema(value, *schema))
                        problem = fmt::format("response body invalid: {}", *m);
            }
            if (problem) return fail(std::move(frame), fmt::format("OpenAPI response validation failed: {}", *problem));
        }
        return succeed(std::move(frame), std::move(value), answer.status);
    }

    const soap::SoapCall& call = *config_.soap;
    // The body is read before the status is looked at, because SOAP services commonly send a Fault
    // with HTTP 500. Such an answer is handled as a fault and never reaches the retry rule for
    // server errors.
    SoapRead read = read_soap(answer.body, call);
    const auto secrets = masked_values(answer.auth, answer.env_values);
    const auto mask = [&](std::string text) {
        return mask_call_text(std::move(text), answer.extra_secret ? *answer.extra_secret : std::nullopt, secrets);
    };
    if (read.fault) {
        std::string text = fault_text(*read.fault, mask);
        if (call.on_fault == soap::OnFault::fail) return fail(std::move(frame), std::move(text));
        nlohmann::json fault{{"faultcode", read.fault->code},
                             {"faultstring", read.fault->string},
                             {"faultactor", read.fault->actor ? nlohmann::json(*read.fault->actor) : nullptr},
                             {"detail", read.fault->detail}};
        // Works on a copy, which is set back once complete. An object gains soap_fault, replacing
        // an earlier one; any other record is wrapped, so 5 becomes {"value": 5, "soap_fault":
        // {...}}.
        nlohmann::json record = frame.value.get();
        if (record.is_object())
            record["soap_fault"] = std::move(fault);
        else
            record = nlohmann::json{{"value", std::move(record)}, {"soap_fault", std::move(fault)}};
        frame.value.set(std::move(record));
        records::trace_node_step(frame, config_.id, kind(), "out", model::TraceStatus::Ok, std::move(text));
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        return records::outcome::Continue{std::move(out)};
    }
    // Must come before the read error: a 503 with an HTML page also fails to read as SOAP, but
    // should be judged by its status and retried. The read error below therefore concerns only 2xx
    // answers, and is final.
    if (!ok) return status_failure(std::move(frame), answer);
    if (read.error) return fail(std::move(frame), mask(fmt::format("soap {}: {}", answer.host, *read.error)));
    return succeed(std::move(frame), std::move(read.value), answer.status);
}

}  // namespace kelm::pipeline::nodes::http
