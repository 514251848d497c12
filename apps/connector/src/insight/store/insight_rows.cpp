/*
 * Turns stepped SQL rows into records, reading columns by position, so the caller's SELECT must
 * list them in the order read here. Both public readers pass a row function to read_all, which
 * steps the statement to its end and returns either all records or the first error.
 */
#include "insight/store/insight_rows.hpp"

#include "core/text.hpp"

namespace kelm::insight {
namespace {

// The type is checked before the value is taken, because SQLite would otherwise convert silently:
// the text '10' would read as the integer 10.
Result<std::int64_t> integer_at(const db::Statement& row, int column, std::string_view name) {
    if (auto ok = db::expect_column(row, column, db::ColumnType::integer, name); !ok)
        return std::unexpected(std::move(ok.error()));
    return row.int64(column);
}

// NULL is a successful read of an empty optional; any other value must pass integer_at, so 1.5 is
// an error and not a missing value.
Result<std::optional<std::int64_t>> opt_integer_at(const db::Statement& row, int column, std::string_view name) {
    if (row.type(column) == db::ColumnType::null) return std::optional<std::int64_t>{};
    auto value = integer_at(row, column, name);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

Result<std::string> text_at(const db::Statement& row, int column, std::string_view name) {
    if (auto ok = db::expect_column(row, column, db::ColumnType::text, name); !ok)
        return std::unexpected(std::move(ok.error()));
    auto text = row.text(column);
    // SQLite does not check the bytes of a TEXT value, so a column of the right type can still
    // hold invalid UTF-8.
    if (!core::is_valid_utf8(text)) return fail(std::string(name) + ": invalid UTF-8 text");
    return text;
}

// A step gives an error, the end or a row. With no rows the result is an empty vector; on an error
// the records read so far are dropped with it.
template <class Record, class ReadRow>
Result<std::vector<Record>> read_all(db::Statement& rows, ReadRow read_row) {
    std::vector<Record> out;
    for (;;) {
        auto more = rows.step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        auto record = read_row(rows);
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
}

}  // namespace

Result<std::vector<AlertLogEntry>> alert_log_rows(db::Statement& rows) {
    return read_all<AlertLogEntry>(rows, [](const db::Statement& row) -> Result<AlertLogEntry> {
        AlertLogEntry e;
        auto ts = integer_at(row, 0, "ts");
        if (!ts) return std::unexpected(ts.error());
        e.ts = *ts;
        // The two arrays run in parallel and column 0 is ts, hence i + 1 below: i = 2 reads column
        // 3 into title.
        std::string* texts[] = {&e.severity, &e.kind, &e.title, &e.message};
        constexpr std::string_view names[] = {"severity", "kind", "title", "message"};
        for (int i = 0; i < 4; ++i) {
            auto text = text_at(row, i + 1, names[i]);
            if (!text) return std::unexpected(text.error());
            *texts[i] = std::move(*text);
        }
        return e;
    });
}

Result<std::vector<Incident>> incident_rows(db::Statement& rows) {
    return read_all<Incident>(rows, [](const db::Statement& row) -> Result<Incident> {
        Incident inc;
        auto id = integer_at(row, 0, "id");
        auto flow = text_at(row, 1, "flow");
        auto metric = text_at(row, 2, "metric");
        auto opened = integer_at(row, 3, "opened_at");
        auto closed = opt_integer_at(row, 4, "closed_at");
        auto detail = text_at(row, 5, "detail");
        // The checks follow column order, so when flow and detail are both NULL the error names
        // flow.
        if (!id) return std::unexpected(id.error());
        if (!flow) return std::unexpected(flow.error());
        if (!metric) return std::unexpected(metric.error());
        if (!opened) return std::unexpected(opened.error());
        if (!closed) return std::unexpected(closed.error());
        if (!detail) return std::unexpected(detail.error());
        inc.id = *id;
        inc.flow = std::move(*flow);
        inc.metric = std::move(*metric);
        inc.opened_at = *opened;
        inc.closed_at = *closed;
        inc.detail = std::move(*detail);
        return inc;
    });
}

}  // namespace kelm::insight
