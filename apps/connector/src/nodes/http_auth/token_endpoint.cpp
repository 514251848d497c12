/*
 * Carries out one exchange with a token endpoint and turns the answer into a token with an expiry.
 * The request builders make a form POST, fetch_token sends it on the environment's call threads
 * and returns the parsed JSON, and parse_token_response reads that JSON, using json_as_u64 for the
 * lifetime and token_expiry for the deadline. Failures travel as AuthError values whose flag says
 * whether another try may help. Nothing is kept between calls, so each TokenRequest brings its own
 * time limit and the secrets to mask.
 */
#include "nodes/http_auth/token_endpoint.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/blocking_call.hpp"
#include "core/char_cut.hpp"
#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "nodes/http_auth/request_url.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::http_auth {
namespace {

namespace asio = boost::asio;

// Masks the finished message, so a secret is covered whether it came in through the transport
// detail or the endpoint's own answer.
AuthError endpoint_failure(std::string message, bool retryable, const std::vector<std::string>& secrets) {
    return AuthError{mask_value(message, secrets), retryable};
}

// Whether the wait or the client ran out first, the text names the node's time-out.
AuthError timed_out(const TokenRequest& request) {
    return AuthError{
        fmt::format("{} request to {} timed out after {}ms", request.kind, request.endpoint, request.timeout.count()),
        true};
}

// A lifetime beyond this is treated as this: far in the future, and far
// from overflowing the clock.
constexpr std::uint64_t kMaxLifetimeSecs = std::uint64_t{100} * 365 * 24 * 3600;

}  // namespace

std::string endpoint_label(std::string_view url) {
    auto parsed = parse_request_url(url);
    if (!parsed || parsed->host.empty()) return "?";
    return parsed->host;
}

asio::awaitable<AuthResult<nlohmann::json>> fetch_token(const node_env::HttpEnv& env, TokenRequest request) {
    // The blocking call captures this copy, so it does not reach back into `env` for the client.
    auto client = env.client;
    if (!client) {
        co_return std::unexpected(
            endpoint_failure(fmt::format("{} request to {} failed: no HTTP client", request.kind, request.endpoint),
                             true, request.secrets));
    }
    // The node's own bounds, not the client's defaults: the body is cut off
    // at the cap while it is read, and the client gives up at the same time
    // as the wait below.
    request.request.max_body_bytes = static_cast<std::size_t>(env.max_response_bytes);
    request.request.timeout = request.timeout;
    // On the environment's call threads: the request blocks.
    auto send_request = [client, http = std::move(request.request)] { return client->send(http); };
    // The same limit applies twice: here as a deadline for the coroutine's wait, and inside the
    // request for the client. Only `request.request` has been moved out; kind, endpoint, timeout
    // and secrets stay readable for the messages below.
    auto answered = co_await core::call_blocking(*env.calls, std::chrono::steady_clock::now() + request.timeout,
                                                 std::move(send_request));
    if (!answered) co_return std::unexpected(timed_out(request));
    const net::HttpOutcome& outcome = *answered;
    // A time-out noticed by the client reads the same as one noticed by the wait. An oversized
    // body is kept out of this case and goes on to the general failure below.
    if (!outcome.response && !outcome.body_too_large && outcome.failure == net::TransportFailure::timed_out)
        co_return std::unexpected(timed_out(request));
    if (!outcome.response) {
        // The client's own detail is preferred; without one, the general text for the kind of
        // failure stands in.
        const std::string detail =
            outcome.detail.empty() ? std::string(net::transport_failure_text(outcome.failure)) : outcome.detail;
        co_return std::unexpected(endpoint_failure(
            fmt::format("{} request to {} failed: {}", request.kind, request.endpoint, detail), true, request.secrets));
    }
    const net::HttpResponse& response = *outcome.response;
    // Checks a body that did arrive against the same cap; one of exactly the limit passes.
    if (response.body.size() > env.max_response_bytes) {
        co_return std::unexpected(
            endpoint_failure(fmt::format("{} request to {} failed: response larger than the {}-byte limit",
                                         request.kind, request.endpoint, env.max_response_bytes),
                             true, request.secrets));
    }
    // Anything outside 200 to 299 is a failure, redirects included. 503 and 429 may be tried
    // again, while 302, 400 and 401 would fail the same way and are final.
    if (response.status < 200 || response.status > 299) {
        const bool retryable =
            response.status == 408 || response.status == 429 || (response.status >= 500 && response.status <= 599);
        // Masked whole, then cut: a secret echoed across the cut would keep
        // its first characters in clear.
        const std::string excerpt =
            secrets::redact_secret_values(mask_value(core::utf8_lossy(response.body), request.secrets));
        co_return std::unexpected(
            endpoint_failure(fmt::format("{} endpoint {} returned {}: {}", request.kind, request.endpoint,
                                         net::status_text(response.status), core::truncate_chars(excerpt, 200)),
                             retryable, request.secrets));
    }
    // finish() runs only once a value has been read, and an error from either step ends in the
    // same non-retryable message.
    core::JsonTextSource source(response.body);
    auto value = source.read_json();
    Result<void> finished = value ? source.finish() : Result<void>();
    if (!value || !finished) {
        const std::string reason = !value ? value.error().message : finished.error().message;
        co_return std::unexpected(AuthError{
            fmt::format("{} endpoint {} returned invalid JSON: {}", request.kind, request.endpoint, reason), false});
    }
    co_return std::move(*value);
}

std::optional<std::uint64_t> json_as_u64(const nlohmann::json& value) {
    // Must come before the signed test, which the JSON library also answers with true for unsigned
    // values: above the int64 maximum, reading as int64 would not keep the value.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    // Negative integers arrive here too and are refused by the d < 0 test.
    if (value.is_number()) {
        const double d = value.get<double>();
        if (std::isnan(d) || d < 0) return std::nullopt;
        // The bound is 2^64. Converting a double this large to uint64 is undefined, so 1e30
        // becomes the maximum instead.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::floor(d));
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = core::trim_unicode(value.get_ref<const std::string&>());
    // One plus sign is dropped; a second one, a minus, a point or an inner space fails the digit
    // test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With out at
        // 1844674407370955161, a final 5 still fits and gives the maximum, while a final 6 lowers
        // the bound to 1844674407370955160 and is refused. Text too large therefore gives none,
        // where a JSON number is clamped.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

std::chrono::steady_clock::time_point token_expiry(std::uint64_t lifetime_secs) {
    // Integer division leaves short lifetimes whole: 9 loses 0, 120 loses 12, and from 300 upwards
    // the loss stays at 30. The margin is at most a tenth of the lifetime, so the subtraction
    // below cannot wrap.
    const std::uint64_t margin = std::min<std::uint64_t>(lifetime_secs / 10, 30);
    // The cap must precede the conversion to signed seconds and the addition to the clock, either
    // of which a huge lifetime would overflow.
    const std::uint64_t usable = std::min(lifetime_secs - margin, kMaxLifetimeSecs);
    return std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(usable));
}

AuthResult<node_env::CachedToken> parse_token_response(const nlohmann::json& reply, std::string_view kind,
                                                       std::string_view endpoint) {
    const auto no_token = [&] {
        return std::unexpected(AuthError{fmt::format("{} endpoint {} response has no access_token", kind, endpoint)});
    };
    // Looking up a key is meaningful only on an object; an array that holds a valid reply is
    // refused as well.
    if (!reply.is_object()) return no_token();
    const auto token = reply.find("access_token");
    if (token == reply.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return no_token();
    const auto type = reply.find("token_type");
    // A token_type that is null or a number counts as absent. A text is compared without trimming,
    // so "BEARER" passes and " Bearer" does not.
    if (type != reply.end() && type->is_string()) {
        const auto& text = type->get_ref<const std::string&>();
        if (!core::eq_ignore_ascii_case(text, "bearer"))
            return std::unexpected(AuthError{
                fmt::format("{} endpoint {} issued a '{}' token; only Bearer is supported", kind, endpoint, text)});
    }
    // The default also covers an expires_in that cannot be read, such as null or -5. A readable 0
    // is kept and gives a token that expires at once.
    std::uint64_t lifetime = 3600;
    if (const auto expires = reply.find("expires_in"); expires != reply.end())
        lifetime = json_as_u64(*expires).value_or(3600);
    return node_env::CachedToken{token->get<std::string>(), std::nullopt, token_expiry(lifetime)};
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Every field writes at least '=', so an empty `out` means that this is the first one.
        if (!out.empty()) out += '&';
        // Names and values are encoded separately, so that '&' or '=' inside a value cannot start
        // a new field.
        out += core::percent_encode(name);
        out += '=';
        out += core::percent_encode(value);
    }
    return out;
}

namespace {

// Leaves the time limit and the body cap unset; fetch_token fills them in before sending.
net::HttpRequest form_post(std::string_view url, const std::vector<std::pair<std::string, std::string>>& fields) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::string(url);
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body(fields);
    return request;
}

}  // namespace

net::HttpRequest client_credentials_request(std::string_view token_url, std::string_view client_id,
                                            std::string_view client_secret, const std::optional<std::string>& scope,
                                            bool client_auth_body) {
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "client_credentials"}};
    // A scope that is present but empty is still sent, as "scope=".
    if (scope) fields.emplace_back("scope", *scope);
    // The credentials go to one place only: into the form here, or into the Basic header below.
    if (client_auth_body) {
        fields.emplace_back("client_id", std::string(client_id));
        fields.emplace_back("client_secret", std::string(client_secret));
    }
    auto request = form_post(token_url, fields);
    if (!client_auth_body)
        request.headers.emplace_back("Authorization", "Basic " + basic_client_credential(client_id, client_secret));
    return request;
}

std::string basic_client_credential(std::string_view client_id, std::string_view client_secret) {
    return core::base64_encode(core::percent_encode(client_id) + ":" + core::percent_encode(client_secret));
}

// The grant type stays client_credentials because the JWT takes the place of the client secret and
// is not itself the grant.
net::HttpRequest jwt_bearer_request(std::string_view token_url, std::string_view assertion) {
    return form_post(token_url, {{"grant_type", "client_credentials"},
                                 {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                 {"client_assertion", std::string(assertion)}});
}

// An absent setting, or any text other than "body", selects the Basic header.
bool client_auth_is_body(const std::optional<std::string>& client_auth) {
    return client_auth && core::eq_ignore_ascii_case(core::trim_unicode(*client_auth), "body");
}

}  // namespace kelm::pipeline::http_auth
