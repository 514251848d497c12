// Real HTTP requests to a mock service under /mock/{name}: the name and the
// sub-path come from the raw path, undecoded, and the mock request engine
// answers on the service's executor.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "api/http_util.hpp"
#include "api/raw_target.hpp"
#include "api/routes/caller_gone.hpp"
#include "api/routes/mock.hpp"
#include "api/routes/route_mount.hpp"
#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "mock/mock_engine.hpp"

namespace kelm::api::routes {
namespace {

constexpr std::string_view kMockPrefix = "/mock/";

struct MockTarget {
    std::string name;
    std::string path;
};

MockTarget split_mock_path(std::string_view raw_path) {
    std::string_view rest;
    if (raw_path.starts_with(kMockPrefix)) rest = raw_path.substr(kMockPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {std::string(rest), "/"};
    return {std::string(rest.substr(0, slash)), "/" + std::string(rest.substr(slash + 1))};
}

bool is_plain_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

mock::TextPairs mock_header_pairs(const std::vector<http::Header>& headers) {
    mock::TextPairs out;
    out.reserve(headers.size());
    for (const auto& h : headers)
        out.emplace_back(core::ascii_lower(h.name), is_plain_header_text(h.value) ? h.value : std::string());
    return out;
}

}  // namespace

http::Response mock_route_response(mock::MockOutcome outcome) {
    if (const auto* unknown = std::get_if<mock::UnknownMockService>(&outcome))
        return to_response(api_error(404, fmt::format("no mock service named '{}'", unknown->name)));
    auto& reply = std::get<mock::MockReply>(outcome);
    http::Response response;
    response.status = reply.status >= 100 && reply.status <= 999 ? reply.status : 502;
    response.body = std::move(reply.body);
    if (!reply.content_type.empty() && core::is_valid_header_value(reply.content_type))
        response.set_header("Content-Type", std::move(reply.content_type));
    for (auto& [name, value] : reply.headers)
        if (core::is_valid_header_name(name) && core::is_valid_header_value(value))
            response.set_header(name, std::move(value));
    // A mock answers on the dashboard's origin: a page it serves (its
    // placeholders filled from the request, unescaped outside XML and JSON)
    // runs in a sandbox of its own, with no reach into the dashboard's
    // storage or its signed-in session, whatever the mock's own headers say.
    response.set_header("Content-Security-Policy", "sandbox");
    response.set_header("X-Content-Type-Options", "nosniff");
    return response;
}

void serve_mock_route(RouteCall& call, ReplyFn done) {
    if (protected_environment_name(call.state))
        return done(to_response(api_error(404, "mock services are disabled in a protected environment")));
    boost::asio::any_io_executor runtime;
    if (call.state) {
        std::shared_lock lock(call.state->lock);
        runtime = call.state->runtime;
    }
    if (!runtime)
        return done(to_response(
            api_error(503, fmt::format("{} {} is not available yet", call.route.method, call.route.pattern))));

    const auto target = read_raw_target(call.request.target);
    auto [name, path] = split_mock_path(target ? target->path : std::string_view());
    mock::MockRequest request{.method = call.request.method,
                              .path = std::move(path),
                              .query = call.query,
                              .headers = mock_header_pairs(call.request.headers),
                              .body = std::move(call.request.body),
                              .node = std::nullopt};
    // A caller that goes away abandons the call: its wait ends there and no
    // answer is built or recorded. The signal is emitted on the call's own
    // strand, where its waits run, and only once the call has started there.
    const auto strand = boost::asio::make_strand(runtime);
    auto abandon = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(
        strand, mock::serve_mock_request(mock::mock_services(), std::move(name), std::move(request)),
        boost::asio::bind_cancellation_slot(
            abandon->slot(), [done = std::move(done), abandon](std::exception_ptr failed, mock::MockOutcome outcome) {
                if (failed) return done(to_response(api_error(500, "internal error")));
                done(mock_route_response(std::move(outcome)));
            }));
    when_caller_leaves(call.request)([strand, abandon] {
        boost::asio::post(strand, [abandon] { abandon->emit(boost::asio::cancellation_type::terminal); });
    });
}

void mount_mock_endpoint(RouteMount& mount) {
    // A body the server could not read is answered as one too large.
    const auto too_large = [](RouteCall&) { return to_response(api_error(413, "mock request body too large")); };
    RouteGate gate{.admit = nullptr, .too_large = too_large, .unreadable = too_large};
    for (const std::string_view pattern : {"/mock/{name}", "/mock/{name}/{*rest}"})
        for (const std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            mount.gate(method, pattern, gate);
            mount.on(method, pattern, serve_mock_route);
        }
}

}  // namespace kelm::api::routes
