/*
 * Both entry points borrow a pooled connection, run their statements one round trip at a time, and
 * copy the answer out before the connection is settled. All steps share one absolute deadline, so
 * time spent early is gone for later ones. In read-only mode the order is BEGIN, the work, COMMIT,
 * then a session reset, and only a completed reset lets the connection return to the pool. A guard
 * settles it on every way out, including early errors.
 */
#include "sql/postgres/pg_rows.hpp"

#include <libpq-fe.h>

#include <variant>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "sql/postgres/pg_round_trip.hpp"

namespace kelm::postgres {
namespace {

using Clock = std::chrono::steady_clock;
using detail::await_result;
using detail::Failure;
using detail::kCancelGrace;
using detail::PgResult;
using detail::round_trip;

// Back to the pool only when idle: an open transaction is rolled back
// first, anything else closes the connection.
void settle_connection(postgres::PgConnection& taken) {
    PGconn* c = taken.native();
    if (PQstatus(c) != CONNECTION_OK) return taken.discard();
    // A statement still running after a time-out shows as active here. It cannot be rolled back by
    // another command, so that connection is closed.
    const auto tx = PQtransactionStatus(c);
    if (tx == PQTRANS_IDLE) return;
    if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
        // The rollback gets five seconds of its own, because the statement's deadline may already
        // have passed.
        auto r = round_trip(c, Clock::now() + kCancelGrace, [&] { return PQsendQuery(c, "ROLLBACK"); });
        if (std::holds_alternative<PgResult>(r) && PQtransactionStatus(c) == PQTRANS_IDLE) return;
    }
    taken.discard();
}

// A run-time query runs in a read-only transaction, yet it may still set
// session settings (set_config(..., false)) or take a session advisory lock,
// which outlive its COMMIT: the connection is reset before it goes back, and
// closed when the reset did not happen.
void settle_read_only(postgres::PgConnection& taken, bool reset) {
    // `reset` starts out false, so any early return in read-only mode closes the connection, even
    // when only the query itself was wrong.
    if (!reset) return taken.discard();
    settle_connection(taken);
}

Result<void> reset_session(PGconn* c, std::chrono::steady_clock::time_point deadline) {
    // DISCARD ALL is refused inside a transaction block, so it can run only after COMMIT. It
    // returns settings to their values at connect, which keeps options given in the connection
    // string.
    auto r = round_trip(c, deadline, [&] { return PQsendQuery(c, "DISCARD ALL"); });
    if (auto* f = std::get_if<Failure>(&r)) return fail("reset failed: " + f->text);
    return {};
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
    // The guard is declared after `taken` and is therefore destroyed before it: the connection is
    // settled or marked for closing first, and only then handed back. Swapping the two would leave
    // the guard with a dangling reference.
    struct Guard {
        postgres::PgConnection& conn;
        bool read_only;
        bool reset = false;
        ~Guard() { read_only ? settle_read_only(conn, reset) : settle_connection(conn); }
    } guard{*taken, options.read_only};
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
    // The pointers borrow from `statement.params`, which must stay unchanged until the request has
    // been sent. Values travel as text and the server infers their types.
    std::vector<const char*> values;
    for (const auto& p : statement.params) values.push_back(p.c_str());
    auto rows = step([&] {
        return PQsendQueryParams(c, statement.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    });
    if (!rows) return std::unexpected(rows.error());
    if (options.read_only) {
        // A failed COMMIT discards rows that were already fetched and returns the error instead.
        if (auto r = step([&] { return PQsendQuery(c, "COMMIT"); }); !r) return std::unexpected(r.error());
        // A failed reset does not fail the query: the rows are still returned and only the
        // connection is lost.
        guard.reset = reset_session(c, std::chrono::steady_clock::now() + kCancelGrace).has_value();
    }
    PGresult* res = rows->get();
    // PQfnumber gives -1 for a column the statement does not return, and the matching field is
    // then left unset in every row.
    const int wm = PQfnumber(res, "wm");
    const int row_col = PQfnumber(res, "row");
    std::vector<PgPageRow> out;
    out.reserve(static_cast<std::size_t>(PQntuples(res)));
    for (int i = 0; i < PQntuples(res); ++i) {
        PgPageRow row;
        if (row_col >= 0 && !PQgetisnull(res, i, row_col)) {
            // The server's JSON may still be beyond the reader (a number out of double range): the caller
            // decides what to do with such a row.
            auto parsed = core::parse_json_text(PQgetvalue(res, i, row_col));
            if (parsed)
                row.row = std::move(*parsed);
            else
                row.unreadable = std::move(parsed.error().message);
        }
        // The value is copied as text because the result, and the memory PQgetvalue points into,
        // is freed on return.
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
        bool read_only;
        bool reset = false;
        ~Guard() { read_only ? settle_read_only(conn, reset) : settle_connection(conn); }
    } guard{*taken, options.read_only};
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
    // Preparing and describing make the server work out the result columns without executing the
    // statement.
    if (auto r = step([&] { return PQsendPrepare(c, "", sql.c_str(), 0, nullptr); }); !r)
        return std::unexpected(r.error());
    auto desc = step([&] { return PQsendDescribePrepared(c, ""); });
    if (!desc) return std::unexpected(desc.error());
    // A statement that returns nothing, such as an INSERT without RETURNING, has zero fields and
    // ends here.
    if (PQnfields(desc->get()) < 1) return fail("no column");
    // The type arrives as a number and is looked up by it: for a text column it is 25, sent as
    // "25" and cast to oid, and the catalog answers `text`.
    const std::string oid = std::to_string(PQftype(desc->get(), 0));
    const char* values[] = {oid.c_str()};
    auto name = step([&] {
        // The schema is spelled out so that the session's search path cannot lead to another table
        // of the same name.
        return PQsendQueryParams(c, "SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid", 1, nullptr, values,
                                 nullptr, nullptr, 0);
    });
    if (!name) return std::unexpected(name.error());
    if (PQntuples(name->get()) != 1) return fail("lookup:type " + oid + " is unknown");
    // `name` owns this text, so it is copied into a string that outlives the result.
    std::string type = PQgetvalue(name->get(), 0, 0);
    if (options.read_only) {
        if (auto r = step([&] { return PQsendQuery(c, "COMMIT"); }); !r) return std::unexpected(r.error());
        guard.reset = reset_session(c, std::chrono::steady_clock::now() + kCancelGrace).has_value();
    }
    return type;
}

}  // namespace kelm::postgres
