// The JSON answer of a route handler, so that handlers are written and
// tested without the HTTP server; the router turns it into its reply. The
// API's two error bodies are built here and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelm::api {

struct ApiReply {
    int status = 200;
    nlohmann::json body;
};

// {"error":message,"ok":false}: the error of the route groups (secrets,
// health, status and report, the engine's routes) and of a route whose
// handler is not mounted.
inline ApiReply api_error(int status, std::string message) {
    return ApiReply{status, nlohmann::json{{"ok", false}, {"error", std::move(message)}}};
}

// A worker of the blocking pool that threw or was cancelled.
inline ApiReply task_failed_reply(std::string_view failure) {
    return api_error(500, "task failed: " + std::string(failure));
}

// {"error":message}, without `ok`: the error of the access side (the access
// checks, whose role refusal adds the two roles, and the sign-in, users,
// tokens and audit routes), of the fallback 404, and the history device
// list's answer, with 200, when it has no store or the store fails.
inline ApiReply iam_error(int status, std::string message) {
    return ApiReply{status, nlohmann::json{{"error", std::move(message)}}};
}

}  // namespace kelm::api
