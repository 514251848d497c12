/*
 * Sends, waits and cancels are driven here by poll against absolute deadlines, on a connection the
 * caller has already made non-blocking. The request has to be flushed completely before its answer
 * is awaited. Waiting then reads results until libpq has no more, which leaves the connection
 * ready for another command, and a missed deadline moves it into a second phase that cancels the
 * statement and drains what follows.
 */
#include "sql/postgres/pg_round_trip.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "core/thread_name.hpp"

namespace kelm::postgres::detail {

using Clock = std::chrono::steady_clock;

std::string conn_error(PGconn* conn, const PGresult* r) {
    if (r) {
        if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) return primary;
    }
    // Without a primary message the result's full text is used, then the connection's. Trimming
    // removes the line break libpq puts at the end of its messages.
    const char* text = r ? PQresultErrorMessage(r) : nullptr;
    if (!text || !*text) text = PQerrorMessage(conn);
    std::string out(core::trim_unicode(text ? text : ""));
    return out.empty() ? "connection closed" : out;
}

std::optional<Failure> flush_request(PGconn* conn, Clock::time_point deadline) {
    for (;;) {
        const int pending = PQflush(conn);
        if (pending == 0) return std::nullopt;
        if (pending < 0) return Failure{conn_error(conn, nullptr)};
        const auto now = Clock::now();
        if (now >= deadline) return Failure{"", true};
        pollfd fd{PQsocket(conn), POLLOUT | POLLIN, 0};
        if (fd.fd < 0) return Failure{conn_error(conn, nullptr)};
        // Rounding up turns a remaining 0.4 ms into 1 ms; rounded down it would be 0 and the loop
        // would spin. The cap of 1000 ms keeps the value within int, and the loop simply polls
        // again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 1000)));
        if (ready < 0 && errno != EINTR) return Failure{conn_error(conn, nullptr)};
        if (ready > 0 && (fd.revents & POLLIN) && !PQconsumeInput(conn)) return Failure{conn_error(conn, nullptr)};
    }
}

void cancel_on_server(PGconn* conn, Clock::time_point limit) {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    // The thread holds only the cancel request, never the connection, so it
    // may outlive the caller's wait and the connection both.
    auto sent = std::make_shared<std::promise<void>>();
    auto done = sent->get_future();
    try {
        std::thread([cancel, sent] {
            core::name_this_thread("kelm-pgcancel");
            std::array<char, 256> err{};
            PQcancel(cancel, err.data(), static_cast<int>(err.size()));
            PQfreeCancel(cancel);
            sent->set_value();
        }).detach();
    } catch (const std::system_error&) {
        // When no thread could be started, nobody else frees the cancel request, so it is released
        // here; otherwise the thread frees it.
        PQfreeCancel(cancel);
        return;
    }
    done.wait_until(limit);
}

std::variant<PgResult, Failure> await_result(PGconn* conn, Clock::time_point deadline,
                                             std::chrono::milliseconds grace) {
    // `limit` is first the deadline and, once the cancel goes out, the end of the grace.
    bool timed_out = false;
    auto limit = deadline;
    PgResult kept;
    PgResult failed;
    for (;;) {
        while (PQisBusy(conn)) {
            const auto now = Clock::now();
            if (now >= limit) {
                // With a grace of zero the second pass lands here at once, as `limit` is then the
                // moment of the cancel.
                if (timed_out) return Failure{"connection closed", true};
                timed_out = true;
                // The cancel and the answer it brings share one grace.
                limit = now + grace;
                cancel_on_server(conn, limit);
                continue;
            }
            pollfd fd{PQsocket(conn), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            if (fd.fd < 0 || poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 1000))) < 0 ||
                !PQconsumeInput(conn))
                return Failure{conn_error(conn, nullptr), timed_out};
        }
        // PQgetResult could block while the connection is busy, so it is called only after the
        // loop above.
        PgResult r(PQgetResult(conn));
        if (!r) break;
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            // The first error is kept and so is the last success, since one request can bring
            // several results.
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    // A statement that finished despite the cancel (a commit waiting for a
    // standby is cancelled only out of its wait) did its work: an insert's
    // rows are stored, and reported as a time-out they would be sent again.
    if (timed_out && (failed || !kept)) return Failure{"", true};
    if (failed) return Failure{conn_error(conn, failed.get())};
    if (!kept) return Failure{conn_error(conn, nullptr)};
    return kept;
}

}  // namespace kelm::postgres::detail
