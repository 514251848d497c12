// Rows of the insight store's alert log and incident table read into
// records; the first value of the wrong kind fails the whole read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/statement.hpp"

namespace kelm::insight {

struct AlertLogEntry {
    std::int64_t ts = 0;
    std::string severity;
    std::string kind;
    std::string title;
    std::string message;
    bool operator==(const AlertLogEntry&) const = default;
};

struct Incident {
    std::int64_t id = 0;
    std::string flow;
    std::string metric;
    std::int64_t opened_at = 0;
    std::optional<std::int64_t> closed_at;
    std::string detail;
    bool operator==(const Incident&) const = default;
};

// Columns ts, severity, kind, title, message.
Result<std::vector<AlertLogEntry>> alert_log_rows(db::Statement& rows);
// Columns id, flow, metric, opened_at, closed_at, detail.
Result<std::vector<Incident>> incident_rows(db::Statement& rows);

}  // namespace kelm::insight
