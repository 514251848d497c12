// Shared by the report and board tests: job rows written straight into the
// job log with the times the case needs, which the job log's own insert
// (always stamped now) cannot give.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "printer/joblog/job_log.hpp"

namespace kelm::assurance::testing {

// The defaults describe a job that printed well and asked for no verification; a case sets only
// what it is about. The time is stored exactly as given.
struct JobRow {
    std::string ts;
    std::string printer;
    std::optional<std::string> line;
    std::string status = "ok";
    std::string verify = "none";
    std::optional<std::string> code, message, order, batch, lot, product;
    std::string confirmation = "sent";
};

// Source, fields, detail and duration are fixed in the statement, so placeholder numbers do not
// follow column positions: `line` is the eighth column but is bound as ?4. A new column needs its
// number added in both places.
inline void add_job(printer::JobLog& log, const JobRow& r) {
    // Declared before the statement, so it is released after it.
    auto held = log.hold();
    auto s = held.prepare(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, line, code, "
        "verify_state, confirmation, message, order_ref, batch, lot, product) "
        "VALUES (?1, ?2, 'flow', '{}', ?3, '', 1, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!s) throw std::runtime_error(s.error().message);
    s->bind(1, r.ts)
        .bind(2, r.printer)
        .bind(3, r.status)
        .bind(4, r.line)
        .bind(5, r.code)
        .bind(6, r.verify)
        .bind(7, r.confirmation)
        .bind(8, r.message)
        .bind(9, r.order)
        .bind(10, r.batch)
        .bind(11, r.lot)
        .bind(12, r.product);
    // A failed insert throws, which ends the test at once instead of letting it count missing
    // rows.
    if (auto done = s->run(); !done) throw std::runtime_error(done.error().message);
}

// Goes through the log's own call, since that one accepts the time as an argument.
inline void add_event(printer::JobLog& log, const std::string& ts, const std::string& printer,
                      const std::optional<std::string>& line, const std::string& state,
                      const std::string& reason = "") {
    if (auto done = log.record_event(ts, printer, line, state, reason); !done)
        throw std::runtime_error(done.error().message);
}

// Malformed text makes `value` throw.
inline core::Instant at(std::string_view rfc3339) {
    return core::parse_rfc3339_strict(rfc3339).value();
}

}  // namespace kelm::assurance::testing
