#include "api/routes/connectors.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/host_allowlist.hpp"
#include "net/http_client.hpp"
#include "pipeline/executor/executor.hpp"
#include "pipeline/soap/wsdl.hpp"

namespace kelm::core {
template Result<api::routes::WsdlReq> read_value<api::routes::WsdlReq>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

std::optional<ApiReply> ConnectorsApi::refuse_request(const WsdlReq& request) {
    const bool with_text = request.wsdl.has_value();
    if (with_text == request.url.has_value() || (with_text && core::is_blank(*request.wsdl)))
        return api_error(400, "send either `wsdl` (the document text) or `url`");
    return std::nullopt;
}

ApiReply ConnectorsApi::import_text(std::string_view text) {
    auto summary = pipeline::soap::parse_wsdl(text);
    if (!summary) return api_error(422, summary.error().message);
    return ApiReply{200, nlohmann::json{{"ok", true}, {"wsdl", pipeline::soap::wsdl_summary_json(*summary)}}};
}

ApiReply ConnectorsApi::import_url(const ApiState& state, const std::string& url) {
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    const auto allowlist = net::host_allowlist((*engine)->settings().executor.http_host_allowlist);
    auto checked = net::check_http_url(allowlist, url);
    if (!checked) return api_error(422, checked.error().message);

    net::HttpClientOptions options = net::client_builder();
    options.request_timeout = std::chrono::seconds(20);
    // A redirect would reach a host the allowlist never judged.
    options.follow_redirects = false;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return api_error(502, fmt::format("fetching the WSDL: {}", client.error().chain()));
    net::HttpRequest request{"GET", checked->url, {}, std::nullopt, kMaxWsdlBytes};
    const auto outcome = (*client)->send(request);
    if (outcome.body_too_large) return api_error(502, outcome.detail);
    if (!outcome.response) return api_error(502, fmt::format("fetching the WSDL: {}", outcome.detail));
    const int status = outcome.response->status;
    if (status < 200 || status > 299)
        return api_error(502, fmt::format("the WSDL server answered {}", net::status_text(status)));
    return import_text(core::utf8_lossy(outcome.response->body));
}

void mount_connectors_routes(RouteMount& mount) {
    mount.deferred("POST", "/api/soap/wsdl", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<WsdlReq>(call.request);
        if (!body) return done(std::move(body.error()));
        if (auto refused = ConnectorsApi::refuse_request(*body)) return done(to_response(*refused));
        // A pasted document is bounded by the request body limit and parsed
        // at once.
        if (body->wsdl) return done(to_response(ConnectorsApi::import_text(*body->wsdl)));
        // The fetch may take its full 20 s: it gets a thread of its own so
        // that it never holds a thread of the shared blocking pool.
        std::thread([state = call.state, url = std::move(*body->url), done = std::move(done)] {
            done(to_response(ConnectorsApi::import_url(state, url)));
        }).detach();
    });
}

}  // namespace kelm::api::routes
