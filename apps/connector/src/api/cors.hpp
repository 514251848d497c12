// Cross-origin access for browsers on other origins, switched on only when
// `connector.cors_origins` names at least one origin: preflights are answered
// here, before any credential check, and allowed origins are echoed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_message.hpp"

namespace kelm::api {

class CorsPolicy {
public:
    // Trailing '/' removed from each entry; entries that are not valid
    // header values, and the wildcard "*", are left out. None left: no
    // policy, and the service sends no CORS header at all.
    static std::optional<CorsPolicy> build(const std::vector<std::string>& configured);

    // An OPTIONS request with `origin` and `access-control-request-method`
    // gets its answer here.
    std::optional<http::Response> preflight(const http::Request& request) const;
    // Every other reply: the request's origin echoed when it is allowed, and
    // the Vary header.
    void decorate(const http::Request& request, std::vector<http::Header>& headers) const;

    const std::vector<std::string>& origins() const { return origins_; }

private:
    bool allows(std::string_view origin) const;
    std::vector<std::string> origins_;
};

}  // namespace kelm::api
