// The plain request and result that API handlers work on, so that handlers
// are written and tested without the HTTP server; the router maps its
// requests onto these and these onto its replies.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::api {

struct ApiRequest {
    std::string method;
    // Path parameters by name, already percent-decoded.
    std::map<std::string, std::string> params;
    // Query parameters by name, already percent-decoded.
    std::map<std::string, std::string> query;
    std::string body;
    // The signed-in caller; empty when none.
    std::string principal;
};

struct ApiResult {
    int status = 200;
    nlohmann::json body;
};

// A handler's answer under the name the route groups use.
using ApiReply = ApiResult;

// The error form of every API reply: {"error":message,"ok":false}.
inline ApiResult api_error(int status, std::string message) {
    return ApiResult{status, nlohmann::json{{"ok", false}, {"error", std::move(message)}}};
}

}  // namespace kelm::api
