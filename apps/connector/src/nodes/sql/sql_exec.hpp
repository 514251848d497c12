// One record's statement on one pooled connection, blocking the calling
// thread: the transaction start, the statement prepared with server-inferred
// parameter types, the values bound in binary form, the run and the commit.
// Everything gives up at the deadline: a statement still running is
// cancelled, the transaction rolled back and the connection returned; a
// request not yet wholly sent by then drops the connection instead. A
// COMMIT already sent is the exception: its answer is waited for a little
// longer (kCommitGrace) and taken as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "nodes/sql/sql_failure.hpp"
#include "sql/postgres/pg_pool.hpp"

namespace kelm::pipeline::nodes::sql {

struct SqlJob {
    std::string node_id;
    std::string sql;  // the compiled text with $1, $2, ...
    bool query = true;
    bool first = false;
    bool read_only = false;
    std::uint64_t max_rows = 1000;
    std::vector<nlohmann::json> values;  // one per parameter, in order
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeout{0};  // for the time-out message
};

// The value to store under `into`, or the failure with its class.
using SqlJobResult = std::variant<nlohmann::json, SqlFailure>;

// How long past the job's deadline a COMMIT already sent is still waited
// for: its answer decides whether the work was done. Then it is cancelled
// (a commit waiting for a standby is cancelled out of that wait only, and
// answers that it committed) and its answer waited for kCancelAnswerLimit
// more. A waiter on the job waits as long as all of that (kJobOverrun).
inline constexpr std::chrono::seconds kCommitGrace{5};
inline constexpr std::chrono::seconds kCancelAnswerLimit{5};
inline constexpr std::chrono::seconds kJobOverrun = kCommitGrace + kCancelAnswerLimit + std::chrono::seconds(1);

SqlJobResult run_sql_job(postgres::PgPool& pool, const SqlJob& job);

// "sql node '{id}': timed out after {ms}ms".
std::string sql_timeout_message(const SqlJob& job);

}  // namespace kelm::pipeline::nodes::sql
