// What the HTTP server calls for every request: the router with its
// middleware implements it. The server reads the header, asks `on_head`,
// and reads the body only when `on_head` lets it, under the limit it gives,
// so a refused request (401, 404, 405) never has its body read and an
// unauthenticated oversized request gets 401, not 413.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "http/http_message.hpp"

namespace kelm::http {

struct HeadDecision {
    // Set: answer with this at once; the body is not read and the
    // connection is closed after the reply if a body was announced.
    std::optional<Reply> reply;
    // Otherwise read at most this many body bytes; more is answered 413
    // with `Connection: close`.
    std::size_t body_limit = 1024 * 1024;
    // Set: the whole body must arrive within this time of the decision,
    // else `on_body_timeout` answers; unset: the server's own read limit,
    // after which the connection is just closed.
    std::optional<std::chrono::milliseconds> body_deadline;
};

class Service {
public:
    virtual ~Service() = default;
    // Called with the header only (`request.body` is empty). May attach
    // extensions to the request for `handle`. `done` is called exactly once,
    // possibly from another thread.
    virtual void on_head(Request& request, std::function<void(HeadDecision)> done) = 0;
    // Called with the whole body read. `done` is called exactly once,
    // possibly from another thread; the request stays alive until then.
    virtual void handle(Request& request, std::function<void(Reply)> done) = 0;
    // Called instead of `handle` when the body is over the limit `on_head`
    // gave, with the server's 413; the service may finish it (its headers,
    // its audit row). `done` is called exactly once with a plain response.
    virtual void on_body_too_large(Request& request, Response response, std::function<void(Response)> done) {
        (void)request;
        done(std::move(response));
    }
    // Called instead of `handle` when the body did not arrive within the
    // deadline `on_head` gave; the connection is closed after the reply.
    virtual void on_body_timeout(Request& request, std::function<void(Response)> done) {
        (void)request;
        Response response;
        response.status = 408;
        response.body = "request body not received in time";
        done(std::move(response));
    }
    // Called instead of `handle` when reading the body failed for a reason
    // but its size or its deadline (a malformed chunk, a peer gone mid-body):
    // `done` is called exactly once, with the reply to send before the
    // connection is closed, or with none to close it at once, the default.
    virtual void on_body_unreadable(Request& request, std::function<void(std::optional<Response>)> done) {
        (void)request;
        done(std::nullopt);
    }
};

}  // namespace kelm::http
