#include "nodes/sql/sql_exec.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "nodes/sql/sql_bind.hpp"
#include "secrets/secret_registry.hpp"
#include "sql/postgres/pg_round_trip.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

using Clock = std::chrono::steady_clock;

using postgres::detail::PgResult;

// How long a cancelled statement, or the rollback after a failure, may take
// before the connection is closed instead.
constexpr std::chrono::seconds kCleanupLimit = kCancelAnswerLimit;

// Why a round trip did not give a usable result.
struct Trouble {
    SqlClientError error;
    bool timed_out = false;
};

SqlClientError client_error(PGconn* conn, const PGresult* result) {
    SqlClientError e;
    if (result) {
        const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        if (code && primary) {
            e.server = SqlClientError::Server{code, primary};
            return e;
        }
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
        e.connection_closed = true;
        e.text = "connection closed";
        return e;
    }
    const char* text = result ? PQresultErrorMessage(result) : nullptr;
    if (!text || !*text) text = PQerrorMessage(conn);
    e.text = std::string(core::trim_unicode(text ? text : ""));
    if (e.text.empty()) e.text = "unknown client error";
    return e;
}

// Waits for the answer to what was sent last and returns its last result;
// at the deadline the statement is cancelled and its answer still drained.
// One that finished despite the cancel (a COMMIT waiting for a standby is
// cancelled out of that wait only) did its work and is its result: reported
// as a time-out, its record would be retried and the work done again.
std::variant<PgResult, Trouble> collect(PGconn* conn, Clock::time_point deadline) {
    bool timed_out = false;
    bool broken = false;
    Clock::time_point limit = deadline;
    PgResult kept;
    PgResult failed;
    for (;;) {
        while (!broken && PQisBusy(conn)) {
            const auto now = Clock::now();
            if (now >= limit) {
                if (timed_out) return Trouble{{.text = "connection closed", .connection_closed = true}, true};
                timed_out = true;
                limit = now + kCleanupLimit;
                postgres::detail::cancel_on_server(conn, limit);
                continue;
            }
            pollfd fd{PQsocket(conn), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            if (fd.fd < 0 || poll(&fd, 1, static_cast<int>(std::min<long long>(wait, 1000))) < 0)
                return Trouble{client_error(conn, nullptr), timed_out};
            // A server that ends the connection often says why first: that
            // error is still read below.
            if (!PQconsumeInput(conn)) broken = true;
        }
        PgResult r(PQgetResult(conn));
        if (!r) break;
        if (broken && PQstatus(conn) == CONNECTION_BAD && !failed && !kept &&
            PQresultStatus(r.get()) != PGRES_FATAL_ERROR)
            break;
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    if (timed_out && (failed || !kept)) return Trouble{{}, true};
    if (failed) return Trouble{client_error(conn, failed.get()), false};
    if (!kept) return Trouble{client_error(conn, nullptr), false};
    return kept;
}

// Sends with `send`, writes the whole request out and waits for its answer,
// all within `deadline`.
template <class Send>
std::variant<PgResult, Trouble> send_and_collect(PGconn* conn, Clock::time_point deadline, Send&& send) {
    if (!send()) return Trouble{client_error(conn, nullptr), false};
    if (auto unsent = postgres::detail::flush_request(conn, deadline)) {
        if (unsent->timed_out) return Trouble{{}, true};
        return Trouble{client_error(conn, nullptr), false};
    }
    return collect(conn, deadline);
}

// A connection in a transaction, ended with ROLLBACK unless committed.
class Transaction {
public:
    explicit Transaction(postgres::PgConnection& conn) : conn_(conn) {}
    ~Transaction() {
        if (!open_) return;
        PGconn* c = conn_.native();
        if (PQstatus(c) != CONNECTION_OK) {
            conn_.discard();
            return;
        }
        auto r = send_and_collect(c, Clock::now() + kCleanupLimit, [&] { return PQsendQuery(c, "ROLLBACK"); });
        if (std::holds_alternative<Trouble>(r)) conn_.discard();
    }
    void begun() { open_ = true; }
    void committed() { open_ = false; }

private:
    postgres::PgConnection& conn_;
    bool open_ = false;
};

SqlFailure failure(const SqlJob& job, const Trouble& t) {
    if (t.timed_out) return {sql_timeout_message(job), true};
    return classify_sql_error(job.node_id, t.error);
}

SqlFailure plain_failure(const SqlJob& job, std::string_view what) {
    return {secrets::redact_secret_values(fmt::format("sql node '{}': {}", job.node_id, what)), false};
}

// Sends with `send` and waits; the result or the failure.
template <class Send>
std::variant<PgResult, SqlFailure> round_trip(PGconn* conn, const SqlJob& job, Send&& send) {
    auto r = send_and_collect(conn, job.deadline, send);
    if (auto* t = std::get_if<Trouble>(&r)) return failure(job, *t);
    return std::move(std::get<PgResult>(r));
}

std::optional<std::string_view> builtin_type_name(Oid oid) {
    switch (oid) {
        case 16: return "bool";
        case 17: return "bytea";
        case 18: return "char";
        case 19: return "name";
        case 20: return "int8";
        case 21: return "int2";
        case 23: return "int4";
        case 25: return "text";
        case 26: return "oid";
        case 114: return "json";
        case 700: return "float4";
        case 701: return "float8";
        case 705: return "unknown";
        case 869: return "inet";
        case 1042: return "bpchar";
        case 1043: return "varchar";
        case 1082: return "date";
        case 1083: return "time";
        case 1114: return "timestamp";
        case 1184: return "timestamptz";
        case 1186: return "interval";
        case 1700: return "numeric";
        case 2950: return "uuid";
        case 3802: return "jsonb";
        default: return std::nullopt;
    }
}

// The type's name as the catalogue has it, for types outside the table, with
// its schema unless that is pg_catalog or public (so the cast the refusal
// suggests names it), else its number; the job's time-out when the catalogue
// does not answer in time.
std::variant<std::string, SqlFailure> type_name(PGconn* conn, const SqlJob& job, Oid oid) {
    if (auto name = builtin_type_name(oid)) return std::string(*name);
    const std::string text = std::to_string(oid);
    const char* values[] = {text.c_str()};
    auto r = send_and_collect(conn, job.deadline, [&] {
        return PQsendQueryParams(conn,
                                 "SELECT CASE WHEN n.nspname IN ('pg_catalog', 'public') THEN t.typname "
                                 "ELSE n.nspname || '.' || t.typname END FROM pg_catalog.pg_type t "
                                 "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE t.oid = $1::oid",
                                 1, nullptr, values, nullptr, nullptr, 0);
    });
    if (auto* t = std::get_if<Trouble>(&r)) {
        if (t->timed_out) return failure(job, *t);
        return text;
    }
    const PGresult* found = std::get<PgResult>(r).get();
    if (PQresultStatus(found) == PGRES_TUPLES_OK && PQntuples(found) == 1) return std::string(PQgetvalue(found, 0, 0));
    return text;
}

}  // namespace

std::string sql_timeout_message(const SqlJob& job) {
    return fmt::format("sql node '{}': timed out after {}ms", job.node_id, job.timeout.count());
}

SqlJobResult run_sql_job(postgres::PgPool& pool, const SqlJob& job) {
    // The wait for a connection is part of the record's time.
    auto taken = pool.get(job.deadline);
    if (!taken && Clock::now() >= job.deadline) return SqlFailure{sql_timeout_message(job), true};
    if (!taken)
        return SqlFailure{secrets::redact_secret_values(fmt::format("sql node '{}': no database connection: {}",
                                                                    job.node_id, taken.error().chain())),
                          true};
    if (Clock::now() >= job.deadline) return SqlFailure{sql_timeout_message(job), true};
    postgres::PgConnection& conn = *taken;
    PGconn* c = conn.native();
    Transaction tx(conn);

    // The pool's sessions end a statement after 25 s, or what the URL's
    // options say: the node's own allowance, up to ten minutes, holds for
    // its transaction instead, a little past it so that the node's deadline
    // (a retry) comes first.
    std::string start = job.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION READ WRITE";
    if (job.timeout.count() > 0)
        start += fmt::format("; SET LOCAL statement_timeout = {}",
                             (job.timeout + std::chrono::milliseconds(kCleanupLimit)).count());
    if (auto r = round_trip(c, job, [&] { return PQsendQuery(c, start.c_str()); });
        std::holds_alternative<SqlFailure>(r))
        return std::get<SqlFailure>(std::move(r));
    tx.begun();

    // One row past max_rows tells "too many" apart. The server's LIMIT is a
    // bigint: past it there is none, as no answer has that many rows. The
    // statement may end in a line comment, so the parenthesis after it
    // starts a line of its own.
    const std::string limit = job.max_rows >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  ? std::string()
                                  : fmt::format(" LIMIT {}", job.max_rows + 1);
    const std::string text =
        job.query ? fmt::format("WITH q AS ({}\n) SELECT row_to_json(q.*) AS row FROM q{}", job.sql, limit) : job.sql;
    if (auto r = round_trip(c, job, [&] { return PQsendPrepare(c, "", text.c_str(), 0, nullptr); });
        std::holds_alternative<SqlFailure>(r))
        return std::get<SqlFailure>(std::move(r));
    auto described = round_trip(c, job, [&] { return PQsendDescribePrepared(c, ""); });
    if (auto* f = std::get_if<SqlFailure>(&described)) return std::move(*f);
    const PGresult* desc = std::get<PgResult>(described).get();
    const int n = PQnparams(desc);
    if (static_cast<std::size_t>(n) != job.values.size())
        return plain_failure(job, fmt::format("the statement takes {} parameter(s) but {} placeholder(s) were found", n,
                                              job.values.size()));

    // Each value encoded for the type the server inferred for its place.
    std::vector<std::string> buffers(job.values.size());
    std::vector<const char*> values(job.values.size(), nullptr);
    std::vector<int> lengths(job.values.size(), 0);
    const std::vector<int> formats(job.values.size(), 1);
    for (std::size_t i = 0; i < job.values.size(); ++i) {
        // A null binds NULL whatever the type. Only a value of a type the
        // node cannot bind needs the catalogue's name, for its refusal: the
        // lookup is a statement of its own and takes the unnamed
        // statement's place, so nothing may run after it.
        if (job.values[i].is_null()) continue;
        const Oid oid = PQparamtype(desc, static_cast<int>(i));
        auto type = type_name(c, job, oid);
        if (auto* f = std::get_if<SqlFailure>(&type)) return std::move(*f);
        // A type the table does not hold is refused, also one whose name is
        // that of a type it holds (a domain "int4" over int8): it would be
        // encoded as the wrong type, and the lookup replaced the statement.
        if (!builtin_type_name(oid)) return plain_failure(job, unsupported_parameter_type(std::get<std::string>(type)));
        auto bound = SqlBindValue{job.values[i]}.to_sql(std::get<std::string>(type), buffers[i]);
        if (!bound) return plain_failure(job, bound.error().message);
        if (*bound == SqlBound::written) {
            values[i] = buffers[i].data();
            lengths[i] = static_cast<int>(buffers[i].size());
        }
    }
    auto ran = round_trip(
        c, job, [&] { return PQsendQueryPrepared(c, "", n, values.data(), lengths.data(), formats.data(), 0); });
    if (auto* f = std::get_if<SqlFailure>(&ran)) return std::move(*f);
    const PGresult* rows = std::get<PgResult>(ran).get();

    nlohmann::json result;
    if (job.query) {
        const auto count = static_cast<std::uint64_t>(PQntuples(rows));
        if (count > job.max_rows)
            return plain_failure(job, fmt::format("the query returned more than max_rows ({}) rows: narrow it or "
                                                  "raise `max_rows`",
                                                  job.max_rows));
        result = nlohmann::json::array();
        for (int i = 0; i < static_cast<int>(count); ++i) {
            auto row = core::parse_json_text(PQgetvalue(rows, i, 0));
            if (!row) return plain_failure(job, "cannot read the row: " + row.error().message);
            result.push_back(std::move(*row));
        }
        if (job.first) result = result.empty() ? nlohmann::json(nullptr) : std::move(result.front());
    } else {
        std::uint64_t affected = 0;
        const std::string_view tuples = PQcmdTuples(const_cast<PGresult*>(rows));
        std::from_chars(tuples.data(), tuples.data() + tuples.size(), affected);
        result = nlohmann::json{{"rows_affected", affected}};
    }

    // Once COMMIT is sent the work may be done: its answer is waited for past
    // the allowance, then cancelled and taken as it comes, since a retry of a
    // commit reported as timed out would run the statement a second time.
    auto committed = send_and_collect(c, job.deadline + kCommitGrace, [&] { return PQsendQuery(c, "COMMIT"); });
    if (auto* t = std::get_if<Trouble>(&committed)) return failure(job, *t);
    tx.committed();
    return result;
}

}  // namespace kelm::pipeline::nodes::sql
