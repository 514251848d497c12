// The call itself: a permit of the engine-wide bound, authentication, the
// request on the environment's call threads under the node's deadline, the answer
// held to the size limit, and one repeat with a new token after a 401.
#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/http/http_node_call.hpp"
#include "nodes/http_auth/apply_auth.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kControlCharacters =
    "resolved auth credentials contain characters not allowed in an HTTP header (line break or control character)";

bool header_safe(std::string_view value) {
    for (const unsigned char c : value)
        if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
    return true;
}

// What one attempt gave: an answer, or an error text and whether it is final.
struct Attempt {
    std::optional<net::HttpResponse> response;
    std::string error;
    bool final = false;
};

bool is_token_kind(const http_auth::AuthSpec& auth) {
    const auto kind = auth.kind_name();
    return kind == "oauth2_client_credentials" || kind == "oauth2_jwt_bearer" || kind == "login_bearer";
}

}  // namespace

std::optional<std::vector<std::string>> masked_values(const http_auth::AppliedAuth* auth,
                                                      const std::vector<std::string>* env_values) {
    std::vector<std::string> values;
    if (auth != nullptr) values = auth->secrets;
    if (env_values != nullptr) values.insert(values.end(), env_values->begin(), env_values->end());
    if (values.empty()) return std::nullopt;
    return values;
}

std::string mask_call_text(std::string text, const std::optional<std::string>& secret,
                           const std::optional<std::vector<std::string>>& secrets) {
    if (secrets) text = http_auth::mask_value(text, *secrets);
    if (secret) text = http_auth::mask_value(text, {*secret});
    return text;
}

bool json_content_type(std::string_view value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return value.find("json") != std::string_view::npos;
}

HttpNodeShared http_node_shared(std::shared_ptr<const node_env::HttpEnv> env,
                                std::shared_ptr<const openapi::OpenApiRegistry> openapi) {
    if (!openapi) openapi = std::make_shared<const openapi::OpenApiRegistry>();
    return HttpNodeShared{std::move(env), std::move(openapi), no_mock_services()};
}

asio::awaitable<records::NodeOutcome> HttpNode::exchange(records::Frame frame, Call& call) const {
    const node_env::HttpEnv& env = *shared_.env;
    const auto ms = call.timeout.count();
    const std::string verb = method();

    // The URL is judged once more on the text that is sent.
    auto parts = net::check_http_url(env.host_allowlist, call.url);
    if (!parts) co_return fail(std::move(frame), std::move(parts.error().message));

    // One permit for the whole call, both attempts included, and held by a
    // request under way until it ends: a step cancelled at the invocation's
    // deadline stops waiting for it, but the request runs on to its own
    // time-out, and a new call must not take its place meanwhile.
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<node_env::SemaphorePermit> permit;
    {
        asio::steady_timer timer(executor, call.timeout);
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (env.slots.acquire() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1)
            co_return fail(std::move(frame),
                           fmt::format("http concurrency limit reached (waited {}ms for a free slot)", ms));
        permit = std::make_shared<node_env::SemaphorePermit>(std::move(std::get<0>(first)));
        if (!*permit) co_return fail(std::move(frame), "semaphore closed");
    }

    // The host as messages name it.
    const std::string host = call.host.empty() ? "?" : call.host;

    std::optional<http_auth::AppliedAuth> applied;
    const auto authenticate = [&]() -> asio::awaitable<std::optional<http_auth::AuthError>> {
        if (!config_.auth) co_return std::nullopt;
        auto result = co_await http_auth::apply_auth(call.timeout, *config_.auth, env, verb, call.url, call.body);
        if (!result) co_return std::move(result.error());
        applied = std::move(*result);
        co_return std::nullopt;
    };
    const auto send = [&]() -> asio::awaitable<Attempt> {
        // A header the record's values made unsendable stays so on every
        // retry: the record fails for good rather than waiting to be retried.
        for (const auto& [name, value] : call.headers)
            if (!core::is_valid_header_name(name) || !core::is_valid_header_value(value))
                co_return Attempt{std::nullopt, "invalid header " + name, true};
        net::HttpRequest request;
        request.method = verb;
        request.url = call.url;
        request.headers = call.headers;
        if (applied) {
            if (applied->authorization) {
                if (!header_safe(*applied->authorization))
                    co_return Attempt{std::nullopt, std::string(kControlCharacters), true};
                request.headers.emplace_back("Authorization", *applied->authorization);
            }
            for (const auto& [name, value] : applied->headers) {
                if (!header_safe(value)) co_return Attempt{std::nullopt, std::string(kControlCharacters), true};
                request.headers.emplace_back(name, value);
            }
        }
        if (call.body) {
            bool typed = false;
            for (const auto& header : call.headers)
                typed = typed || core::eq_ignore_ascii_case(header.first, "Content-Type");
            if (!typed) request.headers.emplace_back("Content-Type", "application/json");
            request.body = call.body;
        }
        request.max_body_bytes = static_cast<std::size_t>(env.max_response_bytes);
        // A request still queued on the shared call threads when its time
        // is up is never sent: the retry would send it a second time. One
        // under way is waited for; the client's own time-out ends it, and
        // counts the time the request waited for a thread, so that a send
        // never outlasts its step.
        const auto deadline = std::chrono::steady_clock::now() + call.timeout;
        // One that would start with too little of its time left to be
        // answered is not sent at all: sent, its retry would send it again.
        const auto least = std::min<std::chrono::milliseconds>(call.timeout / 4, std::chrono::seconds(1));
        auto send_request = [request = std::move(request), client = env.client, permit, deadline, least]() mutable {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left < least) {
                net::HttpOutcome unsent;
                unsent.failure = net::TransportFailure::timed_out;
                return unsent;
            }
            request.timeout = left;
            return client->send(request);
        };
        auto answered = co_await core::call_blocking_unless_started(*env.calls, deadline, std::move(send_request));
        if (!answered) co_return Attempt{std::nullopt, fmt::format("timed out after {}ms", ms), false};
        net::HttpOutcome& outcome = *answered;
        if (outcome.body_too_large) co_return Attempt{std::nullopt, std::move(outcome.detail), true};
        if (!outcome.response) {
            std::string text = outcome.failure == net::TransportFailure::timed_out
                                   ? fmt::format("timed out after {}ms", ms)
                                   : std::move(outcome.detail);
            co_return Attempt{std::nullopt, std::move(text), false};
        }
        co_return Attempt{std::move(outcome.response), {}, false};
    };
    const auto secrets = [&] { return masked_values(applied ? &*applied : nullptr, &call.env_values); };

    if (auto error = co_await authenticate()) {
        if (error->retryable) co_return retry(std::move(frame), std::move(error->message));
        co_return fail(std::move(frame), std::move(error->message));
    }
    bool repeat = false;
    for (;;) {
        Attempt attempt = co_await send();
        if (!attempt.response) {
            std::string message =
                mask_call_text(fmt::format("http {} {}: {}", verb, host, attempt.error), call.extra_secret, secrets());
            if (attempt.final) co_return fail(std::move(frame), std::move(message));
            co_return retry(std::move(frame), std::move(message));
        }
        // A cached token refused once: drop it, take a new one, send again.
        if (attempt.response->status == 401 && !repeat && config_.auth && is_token_kind(*config_.auth) && applied &&
            applied->token_use && !applied->token_use->fresh) {
            co_await http_auth::forget_token_after_401(env, *applied->token_use, call.timeout);
            repeat = true;
            if (auto error = co_await authenticate()) {
                if (error->retryable) co_return retry(std::move(frame), std::move(error->message));
                co_return fail(std::move(frame), std::move(error->message));
            }
            continue;
        }
        // The answer decides; the permit is given back afterwards.
        bool json = false;
        for (const auto& [name, value] : attempt.response->headers)
            if (core::eq_ignore_ascii_case(name, "Content-Type")) json = json_content_type(value);
        const HttpAnswer answer{.host = host,
                                .status = attempt.response->status,
                                .json = json,
                                .body = std::move(attempt.response->body),
                                .auth = applied ? &*applied : nullptr,
                                .repeat = repeat,
                                .extra_secret = &call.extra_secret,
                                .env_values = &call.env_values};
        auto outcome = handle_response(std::move(frame), answer);
        permit.reset();
        co_return outcome;
    }
}

}  // namespace kelm::pipeline::nodes::http
