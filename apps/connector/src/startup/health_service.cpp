// GET /api/health answers that the process is up.
#include "startup/health_service.hpp"

namespace kelm::startup {

namespace {
// The query is cut off before the comparison: "/api/health?x=1" matches, "/api/health/" does not.
bool is_health(const http::Request& r) {
    std::string_view path = r.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    return path == "/api/health";
}
}  // namespace

// Refusals are settled on the head, path before method: a POST to another path gets 404, a POST to
// the health path 405. For GET and HEAD the reply stays unset, which leaves the answer to
// handle().
void HealthService::on_head(http::Request& request, std::function<void(http::HeadDecision)> done) {
    http::HeadDecision d;
    if (!is_health(request)) {
        d.reply = http::Response::json(404, R"({"error":"not found"})");
    } else if (request.method != "GET" && request.method != "HEAD") {
        d.reply = http::Response::json(405, R"({"error":"method not allowed"})");
    }
    done(std::move(d));
}

// Does not look at the request, because on_head() has already turned away other paths and methods.
void HealthService::handle(http::Request&, std::function<void(http::Reply)> done) {
    done(http::Response::json(200, R"({"status":"ok"})"));
}

}  // namespace kelm::startup
