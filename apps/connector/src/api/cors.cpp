/*
 * Decides which browser origins may read the API's replies. build cleans the configured list once,
 * and the policy is then only read: preflight answers a browser's advance question itself, and
 * decorate adds the headers to other replies. Both rely on the same exact match in allows.
 */
#include "api/cors.hpp"

#include <spdlog/spdlog.h>

#include "api/http_util.hpp"

namespace kelm::api {
namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
// A browser blocks a cross-origin request that carries a non-safelisted header missing from this
// list, so a new custom request header must be added here too.
constexpr const char* kAllowHeaders = "authorization,content-type,x-kelm-csrf,x-request-id";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

std::optional<CorsPolicy> CorsPolicy::build(const std::vector<std::string>& configured) {
    CorsPolicy policy;
    for (std::string entry : configured) {
        while (!entry.empty() && entry.back() == '/') entry.pop_back();
        if (!is_header_value(entry)) continue;
        if (entry == "*") {
            // The list names origins; a wildcard would open the API to every
            // site, so it is left out rather than honoured.
            spdlog::warn("connector.cors_origins: '*' is not allowed; list the allowed origins");
            continue;
        }
        policy.origins_.push_back(std::move(entry));
    }
    if (policy.origins_.empty()) return std::nullopt;
    return policy;
}

// The comparison is exact, byte for byte: scheme, host, port and letter case must all match the
// configured entry.
bool CorsPolicy::allows(std::string_view origin) const {
    for (const auto& o : origins_)
        if (!o.empty() && o == origin) return true;
    return false;
}

std::optional<http::Response> CorsPolicy::preflight(const http::Request& request) const {
    if (request.method != "OPTIONS") return std::nullopt;
    const auto origin = find_header(request.headers, "origin");
    if (!origin || !find_header(request.headers, "access-control-request-method")) return std::nullopt;
    http::Response r;
    r.status = 200;
    // An origin that is not allowed still gets 200, but without this header the browser refuses
    // the real request.
    if (allows(*origin)) r.headers.push_back({"access-control-allow-origin", std::string(*origin)});
    r.headers.push_back({"vary", kVary});
    r.headers.push_back({"access-control-allow-methods", kAllowMethods});
    r.headers.push_back({"access-control-allow-headers", kAllowHeaders});
    return r;
}

void CorsPolicy::decorate(const http::Request& request, std::vector<http::Header>& headers) const {
    if (const auto origin = find_header(request.headers, "origin"); origin && allows(*origin))
        put_header(headers, "access-control-allow-origin", std::string(*origin));
    // Vary is sent even when no origin was echoed, so that a cache does not reuse that reply for
    // an allowed origin.
    headers.push_back({"vary", kVary});
}

}  // namespace kelm::api
