// One statement's round trip on a libpq connection without blocking past a
// deadline: libpq's non-blocking calls and poll, and at the deadline a
// cancel on the server with a short grace for its answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <libpq-fe.h>

namespace kelm::postgres::detail {

// How long a cancelled statement may take to end before the connection is
// closed instead.
inline constexpr std::chrono::seconds kCancelGrace{5};

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

struct Failure {
    std::string text;
    bool timed_out = false;
};

// The server's own sentence when it sent one, else the client's.
std::string conn_error(PGconn* conn, const PGresult* r);

// Writes out what a non-blocking connection still holds of the request,
// reading the server's output meanwhile (a server that cannot send may stop
// reading). None once all is sent; timed out when the deadline comes first,
// and then the request is incomplete and the connection of no further use.
std::optional<Failure> flush_request(PGconn* conn, std::chrono::steady_clock::time_point deadline);

// Asks the server to cancel what runs on `conn`. libpq's request opens a
// connection of its own and waits on it without a limit, so it runs on a
// thread of its own, which the caller waits for only until `limit`.
void cancel_on_server(PGconn* conn, std::chrono::steady_clock::time_point limit);

// The last result of what was sent; at the deadline the statement is
// cancelled and its answer drained within `grace`. A caller that drops the
// connection on a time-out passes zero: the cancel is still sent, and the
// call ends at the deadline.
std::variant<PgResult, Failure> await_result(PGconn* conn, std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds grace = kCancelGrace);

template <class Send>
std::variant<PgResult, Failure> round_trip(PGconn* conn, std::chrono::steady_clock::time_point deadline, Send&& send,
                                           std::chrono::milliseconds grace = kCancelGrace) {
    if (!send()) return Failure{conn_error(conn, nullptr)};
    if (auto unsent = flush_request(conn, deadline)) return std::move(*unsent);
    return await_result(conn, deadline, grace);
}

}  // namespace kelm::postgres::detail
