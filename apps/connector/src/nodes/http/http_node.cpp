#include "nodes/http/http_node.hpp"

#include <cstdlib>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "flow/conn/conn_render.hpp"
#include "nodes/http_auth/auth_check.hpp"
#include "nodes/http_auth/request_url.hpp"
#include "flow/node_env/expand_setting_refs.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "nodes/http/http_node_call.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "nodes/soap/wsdl/soap_envelope.hpp"
#include "flow/values/text_form.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

namespace asio = boost::asio;
using conn::RenderMode;

std::string_view mode_name(HttpNodeMode mode) {
    switch (mode) {
        case HttpNodeMode::live: return "live";
        case HttpNodeMode::read_only: return "read_only";
        case HttpNodeMode::sandbox_only: return "sandbox_only";
    }
    return "live";
}

// An entry admits the host of its name and every host below it.
bool host_below(std::string_view host, std::string_view entry) {
    if (host == entry) return true;
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

// The values of the environment variables the templates expand, so a dry
// run can mask them like secrets: an API key in a query is no less secret.
// Each in every form the render may have given it (percent-encoded in the
// URL, escaped in a JSON or XML body), longest first.
std::vector<std::string> expanded_env_values(const node_env::HttpEnv& env, std::span<const std::string> templates) {
    std::vector<std::string> values;
    for (const auto& text : templates)
        for (const auto inner : http_auth::setting_refs_in(text)) {
            const std::string name(core::trim_unicode(inner));
            if (!http_auth::is_env_name(name) || !env.env_names.contains(name)) continue;
            if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0')
                for (auto& form : secrets::shown_forms(core::trim_unicode(std::string_view(value))))
                    values.push_back(std::move(form));
        }
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return values;
}

struct UrlPieces {
    std::string host;
    std::string path;
    std::optional<std::string> query;
};

// Read as the signatures read it, so that bytes the client sends unescaped
// ({ } | and the like) keep the path and query.
UrlPieces url_pieces(const net::UrlParts& parts) {
    UrlPieces out{core::ascii_lower(parts.host), "/", std::nullopt};
    if (auto parsed = http_auth::parse_request_url(parts.url)) {
        out.path = std::move(parsed->path);
        if (parts.url.find('?') != std::string::npos) out.query = std::move(parsed->query);
    }
    return out;
}

// The record goes on to the next node as it came.
records::NodeOutcome pass_frame_on(records::Frame frame) {
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace

HttpNode::HttpNode(HttpNodeConfig config, HttpNodeShared shared)
    : config_(std::move(config)), shared_(std::move(shared)) {
    if (!shared_.mocks) shared_.mocks = no_mock_services();
}

std::string HttpNode::method() const {
    return std::string(http_auth::http_method_name(config_.method));
}

records::NodeOutcome HttpNode::fail(records::Frame frame, std::string message) const {
    records::trace_node_step(frame, config_.id, kind(), "out", model::TraceStatus::Fail, message);
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

records::NodeOutcome HttpNode::retry(records::Frame frame, std::string message) const {
    records::trace_node_step(frame, config_.id, kind(), "out", model::TraceStatus::Fail, message);
    return records::outcome::Retry{std::move(message), std::move(frame.trace)};
}

std::optional<std::string> HttpNode::skip_reason(HttpNodeMode mode, std::string_view host) const {
    if (config_.method == http_auth::HttpMethod::get || config_.safe) return std::nullopt;
    switch (mode) {
        case HttpNodeMode::live: return std::nullopt;
        case HttpNodeMode::read_only: return std::string("read_only");
        case HttpNodeMode::sandbox_only: {
            const std::string lower = core::ascii_lower(host);
            for (const auto& entry : config_.sandbox_hosts)
                if (host_below(lower, entry)) return std::nullopt;
            return std::string("sandbox_only");
        }
    }
    return std::nullopt;
}

void HttpNode::record_skip(records::Frame& frame, std::string_view reason, HttpNodeMode mode, std::string_view host,
                           std::string_view path, bool dry_run) const {
    // The record goes on to the sinks: a secret or environment value the
    // URL's host or path was rendered from is masked, as a dry run shows it.
    const auto env_values = expanded_env_values(*shared_.env, referenced_texts());
    const std::string shown_host = values::redact_with_values(std::string(host), env_values);
    const std::string shown_path = values::redact_with_values(std::string(path), env_values);
    if (frame.value->is_object()) {
        nlohmann::json record = frame.value.get();
        record["http_result"] = {{"skipped", reason},
                                 {"mode", mode_name(mode)},
                                 {"method", method()},
                                 {"host", shown_host},
                                 {"path", shown_path}};
        frame.value.set(std::move(record));
    }
    records::trace_node_step(frame, config_.id, "http", "out", model::TraceStatus::Ok,
                             fmt::format("{}skipped {} {}{} ({}): not sent", dry_run ? "dry run: " : "", method(),
                                         shown_host.empty() ? "?" : shown_host, shown_path, reason));
}

std::vector<std::string> HttpNode::referenced_texts() const {
    const auto& soap_call = config_.soap;
    std::vector<std::string> texts{config_.url};
    for (const auto& header : config_.headers) texts.push_back(header.second);
    if (config_.body) texts.push_back(*config_.body);
    if (soap_call) {
        texts.push_back(soap_call->body);
        if (soap_call->action) texts.push_back(*soap_call->action);
        if (soap_call->header) texts.push_back(*soap_call->header);
        if (soap_call->wsse) {
            texts.push_back(soap_call->wsse->username);
            texts.push_back(soap_call->wsse->password);
        }
    }
    return texts;
}

Result<HttpNodeMode> HttpNode::posting_mode(const node_env::HttpEnv& env) const {
    HttpNodeMode mode = HttpNodeMode::live;
    // A reference that renders blank never means live.
    if (const auto* fixed = std::get_if<HttpNodeMode>(&config_.mode)) {
        mode = *fixed;
    } else {
        const std::string& reference = std::get<std::string>(config_.mode);
        auto rendered = conn::render_conn_value(reference, nlohmann::json(nullptr), RenderMode::Header, env);
        if (!rendered) return kelm::fail(std::move(rendered.error().message));
        if (core::is_blank(*rendered))
            return kelm::fail(fmt::format("http node '{}': mode '{}' resolved to an empty value (is the variable set?); "
                                          "refusing to default to live",
                                          config_.id, reference));
        auto parsed = parse_http_node_mode(*rendered);
        if (!parsed)
            return kelm::fail(
                fmt::format("http node '{}': mode '{}': {}", config_.id, reference, parsed.error().message));
        mode = *parsed;
    }
    if (mode == HttpNodeMode::sandbox_only && config_.sandbox_hosts.empty())
        return kelm::fail(fmt::format("http node '{}': mode sandbox_only needs `sandbox_hosts`", config_.id));
    return mode;
}

Result<std::string> HttpNode::render_request(Call& call, const nlohmann::json& record, const node_env::HttpEnv& env,
                                             bool dry_run) const {
    const auto& soap_call = config_.soap;
    auto url = conn::render_conn_value(config_.url, record, RenderMode::Url, env);
    if (!url) return kelm::fail(std::move(url.error().message));
    for (const auto& [name, value] : config_.headers) {
        auto rendered = conn::render_conn_value(value, record, RenderMode::Header, env);
        if (!rendered) return kelm::fail(std::move(rendered.error().message));
        call.headers.emplace_back(name, std::move(*rendered));
    }
    if (!soap_call && config_.body) {
        auto body = conn::render_conn_value(*config_.body, record, RenderMode::Json, env);
        if (!body) return kelm::fail(std::move(body.error().message));
        call.body = std::move(*body);
    }
    // The SOAP request is built once: a repeat after a 401 sends the same body.
    // A mock service never needs the WS-Security password, and what it is
    // sent lands in the call log that viewers read.
    if (soap_call) {
        auto request =
            pipeline::soap::build_soap_request(*soap_call, record, env, call.headers, dry_run || config_.mock);
        if (!request) return kelm::fail(std::move(request.error().message));
        call.body = std::move(request->body);
        if (soap_call->wsse && !dry_run)
            if (auto password = node_env::expand_setting_refs(soap_call->wsse->password, env, "http auth"))
                call.extra_secret = std::move(*password);
    }
    call.timeout = config_.timeout_ms
                       ? std::chrono::milliseconds(std::min(*config_.timeout_ms, node_env::kLongestTimeoutMs))
                       : env.timeout;
    return std::move(*url);
}

Result<void> HttpNode::check_request_body(const Call& call) const {
    // Only a JSON body is held to its operation.
    if (config_.openapi && call.body && shared_.openapi)
        if (auto parsed = core::parse_json_text(*call.body))
            if (auto checked = openapi::check_openapi_request(*shared_.openapi, config_.openapi->document,
                                                              config_.openapi->operation, *parsed);
                !checked)
                return kelm::fail(fmt::format("OpenAPI request validation failed: {}", checked.error().message));
    return {};
}

Result<void> HttpNode::judge_url(Call& call, const std::string& url, const node_env::HttpEnv& env) const {
    // A mocked node only parses its URL; every other is judged, and what is
    // sent from here on is the text the judged host came from.
    auto parts = config_.mock ? net::parse_absolute_url(url) : net::check_http_url(env.host_allowlist, url);
    if (!parts) {
        std::string message = config_.mock ? fmt::format("invalid url '{}': {}", url, parts.error().message)
                                           : std::move(parts.error().message);
        // The refusal quotes the rendered URL, which may hold referenced values.
        return kelm::fail(values::redact_with_values(std::move(message), expanded_env_values(env, referenced_texts())));
    }
    call.url = parts->url.empty() ? url : parts->url;
    auto pieces = url_pieces(*parts);
    call.host = std::move(pieces.host);
    call.path = std::move(pieces.path);
    call.query = std::move(pieces.query);
    return {};
}

records::NodeOutcome HttpNode::record_dry_run(records::Frame frame, const Call& call,
                                              const std::optional<std::string>& reason,
                                              const std::vector<std::string>& texts, records::StepContext& ctx) const {
    const node_env::HttpEnv& env = *shared_.env;
    // A dry run proves the auth block resolves.
    if (config_.auth)
        if (auto ok = config_.auth->preflight(env); !ok) return fail(std::move(frame), std::move(ok.error().message));
    const auto env_values = expanded_env_values(env, texts);
    const std::string shown_url = values::redact_with_values(call.url, env_values);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& header : call.headers) headers.push_back(header.first);
    nlohmann::json effect{
        {"method", method()},
        {"url", shown_url},
        {"headers", std::move(headers)},
        {"body", call.body ? nlohmann::json(values::redact_with_values(*call.body, env_values)) : nullptr},
        {"auth", config_.auth ? nlohmann::json(config_.auth->kind_name()) : nullptr},
        {"mode", mode_name(call.mode)},
        {"skipped", reason ? nlohmann::json(*reason) : nullptr},
        {"kind", kind()},
        {"mock", config_.mock ? nlohmann::json(config_.mock_service.value_or("")) : nullptr},
    };
    ctx.recorder->record_sink_effect(config_.id, "http", std::move(effect));
    if (reason)
        record_skip(frame, *reason, call.mode, call.host, call.path, true);
    else
        records::trace_node_step(
            frame, config_.id, "http", "out", model::TraceStatus::Ok,
            fmt::format("dry run: would {} {} (not sent; frame passed through unchanged)", method(), shown_url));
    return pass_frame_on(std::move(frame));
}

asio::awaitable<records::NodeOutcome> HttpNode::process(records::Frame frame, records::StepContext& ctx) const {
    const node_env::HttpEnv& env = *shared_.env;
    // Secrets first, so the synchronous renders below find them.
    const std::vector<std::string> texts = referenced_texts();
    co_await node_env::prefetch_secrets(env, texts);

    Call call;
    auto mode = posting_mode(env);
    if (!mode) co_return fail(std::move(frame), std::move(mode.error().message));
    call.mode = *mode;
    const bool dry_run = ctx.recorder != nullptr;
    auto url = render_request(call, frame.value.get(), env, dry_run);
    if (!url) co_return fail(std::move(frame), std::move(url.error().message));
    if (auto checked = check_request_body(call); !checked)
        co_return fail(std::move(frame), std::move(checked.error().message));
    if (auto judged = judge_url(call, *url, env); !judged)
        co_return fail(std::move(frame), std::move(judged.error().message));

    const auto reason = skip_reason(call.mode, call.host);
    if (dry_run) co_return record_dry_run(std::move(frame), call, reason, texts, ctx);
    if (reason) {
        // A held-back write.
        record_skip(frame, *reason, call.mode, call.host, call.path, false);
        co_return pass_frame_on(std::move(frame));
    }
    if (config_.mock) co_return co_await mock_call(std::move(frame), call);
    call.env_values = expanded_env_values(env, texts);
    co_return co_await exchange(std::move(frame), call);
}

asio::awaitable<records::NodeOutcome> HttpNode::mock_call(records::Frame frame, Call& call) const {
    const MockServices& mocks = *shared_.mocks;
    const auto joined = [&] {
        const auto names = mocks.names();
        return names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "));
    };
    std::string name;
    std::optional<std::string> problem;
    if (config_.mock_service) {
        name = std::string(core::trim_unicode(*config_.mock_service));
        if (!mocks.contains(name))
            problem = fmt::format(
                "mock service '{}' is not defined (define it in the flow's `mocks` or mocks.json; known: {})", name,
                joined());
    } else {
        const auto names = mocks.names();
        if (names.size() == 1)
            name = names.front();
        else if (names.empty())
            problem = "`mock` is on but no mock service is defined (flow `mocks` or mocks.json)";
        else
            problem = fmt::format("`mock` is on and several mock services exist ({}): set `mock_service`", joined());
    }
    if (problem) co_return fail(std::move(frame), fmt::format("{} node '{}': {}", kind(), config_.id, *problem));

    // The mock is sent what the node would send, and matches on it; its call
    // log, which viewers read, masks the values of the environment variables
    // the templates expand, as a dry run shows them.
    MockRequest request{method(),
                        call.path,
                        call.query,
                        call.headers,
                        call.body,
                        config_.id,
                        expanded_env_values(*shared_.env, referenced_texts())};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, call.timeout);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (mocks.serve(name, std::move(request)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return retry(std::move(frame), fmt::format("mock '{}': timed out after {}ms", name, call.timeout.count()));
    auto& answer = std::get<0>(first);
    if (!answer) co_return fail(std::move(frame), fmt::format("no mock service named '{}'", name));
    const int status = answer->status >= 100 && answer->status <= 999 ? answer->status : 502;
    const HttpAnswer response{.host = "mock:" + name,
                              .status = status,
                              .json = answer->content_type.find("json") != std::string::npos,
                              .body = std::move(answer->body),
                              .auth = nullptr,
                              .repeat = false,
                              .extra_secret = &call.extra_secret};
    co_return handle_response(std::move(frame), response);
}

}  // namespace kelm::pipeline::nodes::http
