/*
 * Remembers in SQLite which SFTP files and IMAP messages have been dealt with. The openers all end
 * in ConnLedger::open, which creates the tables and drops old rows; the other methods then take
 * the connection's lock and run cached statements. Failures are treated by kind of call: writes
 * log a warning and go on, file queries return the error, and the IMAP check answers false.
 */
#include "flow/conn_ledger/conn_ledger.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/module_logger.hpp"

namespace kelm::pipeline::conn_ledger {

// Size and mtime belong to the file key, so a file replaced under the same path with another size
// or time counts as a new one. An IMAP uid identifies a message only together with its mailbox and
// uidvalidity, hence the four-part key. IF NOT EXISTS lets this run on every open, but it does not
// alter a table that already exists with other columns.
const std::string_view kConnLedgerSchema =
    "CREATE TABLE IF NOT EXISTS sftp_files ("
    "source TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, "
    "state TEXT NOT NULL, rows INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, error TEXT, "
    "updated_ms INTEGER NOT NULL, PRIMARY KEY (source, path, size, mtime)) WITHOUT ROWID; "
    "CREATE TABLE IF NOT EXISTS imap_seen ("
    "source TEXT NOT NULL, mailbox TEXT NOT NULL, uidvalidity INTEGER NOT NULL, uid INTEGER NOT NULL, "
    "updated_ms INTEGER NOT NULL, PRIMARY KEY (source, mailbox, uidvalidity, uid)) WITHOUT ROWID";

namespace {

// On a repeated key the stored values are overwritten, not added up: with attempts 1 in the row, a
// call with 2 leaves 2. The caller therefore passes the new total.
constexpr std::string_view kRecordFile =
    "INSERT INTO sftp_files (source, path, size, mtime, state, rows, attempts, error, updated_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (source, path, size, mtime) DO UPDATE SET "
    "state = excluded.state, rows = excluded.rows, attempts = excluded.attempts, error = excluded.error, "
    "updated_ms = excluded.updated_ms";
// SftpFileRow::from_row reads by position, so this order, the indexes used there and kColumnNames
// must change together.
constexpr std::string_view kFileColumns = "path, size, mtime, state, rows, attempts, error, updated_ms";
// Marking a message again renews `updated_ms`, which puts off its removal by the prune in open.
constexpr std::string_view kMarkSeen =
    "INSERT OR REPLACE INTO imap_seen (source, mailbox, uidvalidity, uid, updated_ms) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kSeen =
    "SELECT 1 FROM imap_seen WHERE source = ?1 AND mailbox = ?2 AND uidvalidity = ?3 AND uid = ?4";

constexpr std::array<std::string_view, 8> kColumnNames = {"path", "size",     "mtime", "state",
                                                          "rows", "attempts", "error", "updated_ms"};

// Wall clock time, because the value is stored and compared after a restart, where a steady clock
// would have no common starting point.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = core::module_logger("kelm_loom::pipeline::conn_ledger");
    return log;
}

// The column number indexes kColumnNames unchecked, so it must lie between 0 and 7.
Error wrong_type(const db::Statement& row, int column) {
    return Error(db::column_type_error(row.type(column), column, kColumnNames[static_cast<std::size_t>(column)]));
}

// SQLite allows text in an INTEGER column of an ordinary table, so the stored type is checked
// first and a mismatch is reported with the column's name.
Result<std::int64_t> int_column(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::integer) return fail(wrong_type(row, column));
    return row.int64(column);
}

Result<std::string> text_column(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::text) return fail(wrong_type(row, column));
    return row.text(column);
}

}  // namespace

// The statement must stand on a row and select kFileColumns. The first column of the wrong type
// ends the reading with its error, and no partial row is returned.
Result<SftpFileRow> SftpFileRow::from_row(const db::Statement& row) {
    SftpFileRow out;
    auto path = text_column(row, 0);
    if (!path) return fail(std::move(path.error()));
    out.path = std::move(*path);
    // Columns 1 and 2 in order: i = 0 fills `size` from column 1, i = 1 fills `mtime` from column
    // 2. The counters below use columns 4 and 5 in the same way.
    std::int64_t* ints[] = {&out.size, &out.mtime};
    for (int i = 0; i < 2; ++i) {
        auto v = int_column(row, 1 + i);
        if (!v) return fail(std::move(v.error()));
        *ints[i] = *v;
    }
    auto state = text_column(row, 3);
    if (!state) return fail(std::move(state.error()));
    out.state = std::move(*state);
    std::int64_t* counters[] = {&out.rows, &out.attempts};
    for (int i = 0; i < 2; ++i) {
        auto v = int_column(row, 4 + i);
        if (!v) return fail(std::move(v.error()));
        *counters[i] = *v;
    }
    // `error` is the one column the schema lets be NULL; in that case the field keeps its default.
    if (!row.is_null(6)) {
        auto error = text_column(row, 6);
        if (!error) return fail(std::move(error.error()));
        out.error = std::move(*error);
    }
    auto updated = int_column(row, 7);
    if (!updated) return fail(std::move(updated.error()));
    out.updated_ms = *updated;
    return out;
}

Result<std::shared_ptr<ConnLedger>> ConnLedger::open(std::shared_ptr<db::Connection> connection) {
    auto held = connection->lock();
    if (!held) return fail(std::move(held.error()));
    if (auto made = held->exec(kConnLedgerSchema); !made) return fail(std::move(made.error()));
    // Rows last written before this moment are dropped. For files that holds only in state 'done';
    // those in other states stay however old they are.
    const std::int64_t cutoff = now_ms() - kLedgerRetentionMs;
    // A failed prune keeps the old rows; the ledger still works.
    for (std::string_view sql : {std::string_view("DELETE FROM sftp_files WHERE state = 'done' AND updated_ms < ?1"),
                                 std::string_view("DELETE FROM imap_seen WHERE updated_ms < ?1")}) {
        auto prune = held->prepare(sql);
        if (prune) (void)prune->bind(1, cutoff).run();
    }
    // Released by hand, since `held` would otherwise last until the function returns, after the
    // connection has been moved into the ledger.
    held->unlock();
    return std::make_shared<ConnLedger>(std::move(connection));
}

Result<std::shared_ptr<ConnLedger>> ConnLedger::open_file(const std::filesystem::path& data_dir) {
    auto connection = db::Connection::open((data_dir / "connectors.db").string());
    if (!connection) return fail(std::move(connection.error()));
    // The result is dropped, so a database that cannot switch to WAL is still used in its present
    // journal mode. The lock ends with this statement, before open takes it again.
    if (auto held = (*connection)->lock()) (void)held->exec("PRAGMA journal_mode=WAL");
    return open(std::move(*connection));
}

// The database lives only as long as its connection, so its rows are gone once the ledger lets go
// of it.
Result<std::shared_ptr<ConnLedger>> ConnLedger::in_memory() {
    auto connection = db::Connection::open(":memory:");
    if (!connection) return fail(std::move(connection.error()));
    return open(std::move(*connection));
}

void ConnLedger::record_sftp_file(std::string_view source, std::string_view path, std::int64_t size, std::int64_t mtime,
                                  std::string_view state, std::int64_t rows, std::int64_t attempts,
                                  const std::optional<std::string>& error) {
    // The lambda gathers every failure, from lock to run, into one result. Its lock is released on
    // return, before the warning is logged. The caller is not told that a write was lost.
    auto written = [&]() -> Result<void> {
        auto held = connection_->lock();
        if (!held) return fail(std::move(held.error()));
        auto st = held->cached(kRecordFile);
        if (!st) return fail(std::move(st.error()));
        (*st)->bind(1, source).bind(2, path).bind(3, size).bind(4, mtime).bind(5, state).bind(6, rows);
        (*st)->bind(7, attempts).bind(8, error).bind(9, now_ms());
        return (*st)->run();
    }();
    if (!written) logger()->warn("connector ledger: {}", written.error().chain());
}

// Three outcomes: an error, an empty optional when this exact size and mtime are not recorded, or
// the row.
Result<std::optional<SftpFileRow>> ConnLedger::sftp_file(std::string_view source, std::string_view path,
                                                         std::int64_t size, std::int64_t mtime) {
    auto held = connection_->lock();
    if (!held) return fail(std::move(held.error()));
    auto st =
        held->cached(fmt::format("SELECT {} FROM sftp_files WHERE source = ?1 AND path = ?2 AND size = ?3 "
                                 "AND mtime = ?4",
                                 kFileColumns));
    if (!st) return fail(std::move(st.error()));
    (*st)->bind(1, source).bind(2, path).bind(3, size).bind(4, mtime);
    auto row = (*st)->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<SftpFileRow>{};
    auto read = SftpFileRow::from_row(**st);
    if (!read) return fail(std::move(read.error()));
    return std::optional<SftpFileRow>(std::move(*read));
}

// Newest first. One unreadable row fails the whole list. The limit is bound as given, and SQLite
// treats a negative one as no limit.
Result<std::vector<SftpFileRow>> ConnLedger::sftp_files(std::string_view source, std::int64_t limit) {
    auto held = connection_->lock();
    if (!held) return fail(std::move(held.error()));
    auto st = held->cached(
        fmt::format("SELECT {} FROM sftp_files WHERE source = ?1 ORDER BY updated_ms DESC LIMIT ?2", kFileColumns));
    if (!st) return fail(std::move(st.error()));
    (*st)->bind(1, source).bind(2, limit);
    std::vector<SftpFileRow> out;
    for (;;) {
        auto row = (*st)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        auto read = SftpFileRow::from_row(**st);
        if (!read) return fail(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

void ConnLedger::mark_imap_seen(std::string_view source, std::string_view mailbox, std::int64_t uidvalidity,
                                std::int64_t uid) {
    auto written = [&]() -> Result<void> {
        auto held = connection_->lock();
        if (!held) return fail(std::move(held.error()));
        auto st = held->cached(kMarkSeen);
        if (!st) return fail(std::move(st.error()));
        (*st)->bind(1, source).bind(2, mailbox).bind(3, uidvalidity).bind(4, uid).bind(5, now_ms());
        return (*st)->run();
    }();
    if (!written) logger()->warn("connector ledger: {}", written.error().chain());
}

// A failed lock, prepare or step gives false, the same answer as a missing row, so an error never
// passes a message off as seen.
bool ConnLedger::imap_seen(std::string_view source, std::string_view mailbox, std::int64_t uidvalidity,
                           std::int64_t uid) {
    auto held = connection_->lock();
    if (!held) return false;
    auto st = held->cached(kSeen);
    if (!st) return false;
    (*st)->bind(1, source).bind(2, mailbox).bind(3, uidvalidity).bind(4, uid);
    auto row = (*st)->step();
    // The first test asks whether the step worked, the second whether it found a row.
    return row && *row;
}

// A function-local static, built on the first call and shared by later callers throughout the
// process.
core::StoreSlot<ConnLedger>& conn_ledger_slot() {
    static core::StoreSlot<ConnLedger> slot(&ConnLedger::in_memory);
    return slot;
}

}  // namespace kelm::pipeline::conn_ledger
