#include "sql/postgres/pg_rows.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <memory>
#include <variant>

#include "core/text.hpp"

namespace kelm::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to end before the connection is
// closed instead.
constexpr std::chrono::seconds kCancelGrace{5};

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

struct Failure {
    std::string text;
    bool timed_out = false;
};

// The server's own sentence when it sent one, else the client's.
std::string conn_error(PGconn* conn, const PGresult* r) {
    if (r) {
        if (const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) return primary;
    }
    const char* text = r ? PQresultErrorMessage(r) : nullptr;
    if (!text || !*text) text = PQerrorMessage(conn);
    std::string out(core::trim_unicode(text ? text : ""));
    return out.empty() ? "connection closed" : out;
}

void cancel_on_server(PGconn* conn) {
    if (PGcancel* c = PQgetCancel(conn)) {
        std::array<char, 256> err{};
        PQcancel(c, err.data(), static_cast<int>(err.size()));
        PQfreeCancel(c);
    }
}

// The last result of what was sent; at the deadline the statement is
// cancelled and its answer drained within the grace time.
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

template <class Send>
std::variant<PgResult, Failure> round_trip(PGconn* conn, Clock::time_point deadline, Send&& send) {
    if (!send()) return Failure{conn_error(conn, nullptr)};
    return await_result(conn, deadline);
}

// Back to the pool only when idle: an open transaction is rolled back
// first, anything else closes the connection.
void settle_connection(postgres::PgConnection& taken) {
    PGconn* c = taken.native();
    if (PQstatus(c) != CONNECTION_OK) return taken.discard();
    const auto tx = PQtransactionStatus(c);
    if (tx == PQTRANS_IDLE) return;
    if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
        auto r = round_trip(c, Clock::now() + kCancelGrace, [&] { return PQsendQuery(c, "ROLLBACK"); });
        if (std::holds_alternative<PgResult>(r) && PQtransactionStatus(c) == PQTRANS_IDLE) return;
    }
    taken.discard();
}

Error timed_out() {
    return Error("timed out after 30s");
}

}  // namespace

Result<std::vector<PgPageRow>> run_pg_rows(postgres::PgPool& pool, const PgStatement& statement,
                                           const PgRunOptions& options) {
    auto taken = pool.get();
    if (!taken) return fail("pool get: " + taken.error().chain());
    PGconn* c = taken->native();
    struct Guard {
        postgres::PgConnection& conn;
        ~Guard() { settle_connection(conn); }
    } guard{*taken};
    auto step = [&](auto&& send) -> Result<PgResult> {
        auto r = round_trip(c, options.deadline, send);
        if (auto* f = std::get_if<Failure>(&r)) {
            if (f->timed_out) return std::unexpected(timed_out());
            return fail("query failed: " + f->text);
        }
        return std::move(std::get<PgResult>(r));
    };
    if (options.read_only) {
        if (auto r = step([&] { return PQsendQuery(c, "BEGIN TRANSACTION READ ONLY"); }); !r)
            return std::unexpected(r.error());
    }
    std::vector<const char*> values;
    for (const auto& p : statement.params) values.push_back(p.c_str());
    auto rows = step([&] {
        return PQsendQueryParams(c, statement.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    });
    if (!rows) return std::unexpected(rows.error());
    if (options.read_only) {
        if (auto r = step([&] { return PQsendQuery(c, "COMMIT"); }); !r) return std::unexpected(r.error());
    }
    PGresult* res = rows->get();
    const int wm = PQfnumber(res, "wm");
    const int row_col = PQfnumber(res, "row");
    std::vector<PgPageRow> out;
    out.reserve(static_cast<std::size_t>(PQntuples(res)));
    for (int i = 0; i < PQntuples(res); ++i) {
        PgPageRow row;
        if (row_col >= 0 && !PQgetisnull(res, i, row_col)) {
            row.row = nlohmann::json::parse(PQgetvalue(res, i, row_col), nullptr, false);
        }
        if (wm >= 0 && !PQgetisnull(res, i, wm)) row.cursor = std::string(PQgetvalue(res, i, wm));
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::string> lookup_pg_first_column_type(postgres::PgPool& pool, const std::string& sql,
                                                const PgRunOptions& options) {
    auto taken = pool.get();
    if (!taken) return fail("pool get: " + taken.error().chain());
    PGconn* c = taken->native();
    struct Guard {
        postgres::PgConnection& conn;
        ~Guard() { settle_connection(conn); }
    } guard{*taken};
    auto step = [&](auto&& send) -> Result<PgResult> {
        auto r = round_trip(c, options.deadline, send);
        if (auto* f = std::get_if<Failure>(&r)) {
            if (f->timed_out) return std::unexpected(timed_out());
            return fail("lookup:" + f->text);
        }
        return std::move(std::get<PgResult>(r));
    };
    if (options.read_only) {
        if (auto r = step([&] { return PQsendQuery(c, "BEGIN TRANSACTION READ ONLY"); }); !r)
            return std::unexpected(r.error());
    }
    if (auto r = step([&] { return PQsendPrepare(c, "", sql.c_str(), 0, nullptr); }); !r)
        return std::unexpected(r.error());
    auto desc = step([&] { return PQsendDescribePrepared(c, ""); });
    if (!desc) return std::unexpected(desc.error());
    if (PQnfields(desc->get()) < 1) return fail("no column");
    const std::string oid = std::to_string(PQftype(desc->get(), 0));
    const char* values[] = {oid.c_str()};
    auto name = step([&] {
        return PQsendQueryParams(c, "SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid", 1, nullptr, values,
                                 nullptr, nullptr, 0);
    });
    if (!name) return std::unexpected(name.error());
    if (PQntuples(name->get()) != 1) return fail("lookup:type " + oid + " is unknown");
    std::string type = PQgetvalue(name->get(), 0, 0);
    if (options.read_only) {
        if (auto r = step([&] { return PQsendQuery(c, "COMMIT"); }); !r) return std::unexpected(r.error());
    }
    return type;
}

}  // namespace kelm::postgres
