#include "sql/postgres/pg_round_trip.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kelm::postgres::detail {

using Clock = std::chrono::steady_clock;

std::string conn_error(PGconn* conn, const PGresult* r) {
    if (r) {
        if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) return primary;
    }
    const char* text = r ? PQresultErrorMessage(r) : nullptr;
    if (!text || !*text) text = PQerrorMessage(conn);
    std::string out(core::trim_unicode(text ? text : ""));
    return out.empty() ? "connection closed" : out;
}

namespace {

void cancel_on_server(PGconn* conn) {
    if (PGcancel* c = PQgetCancel(conn)) {
        std::array<char, 256> err{};
        PQcancel(c, err.data(), static_cast<int>(err.size()));
        PQfreeCancel(c);
    }
}

}  // namespace

std::variant<PgResult, Failure> await_result(PGconn* conn, Clock::time_point deadline) {
    bool timed_out = false;
    auto limit = deadline;
    PgResult kept;
    PgResult failed;
    for (;;) {
        while (PQisBusy(conn)) {
            const auto now = Clock::now();
            if (now >= limit) {
                if (timed_out) return Failure{"connection closed", true};
                cancel_on_server(conn);
                timed_out = true;
                limit = now + kCancelGrace;
                continue;
            }
            pollfd fd{PQsocket(conn), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            if (fd.fd < 0 || poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 1000))) < 0 ||
                !PQconsumeInput(conn))
                return Failure{conn_error(conn, nullptr), timed_out};
        }
        PgResult r(PQgetResult(conn));
        if (!r) break;
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    if (timed_out) return Failure{"", true};
    if (failed) return Failure{conn_error(conn, failed.get())};
    if (!kept) return Failure{conn_error(conn, nullptr)};
    return kept;
}

}  // namespace kelm::postgres::detail
