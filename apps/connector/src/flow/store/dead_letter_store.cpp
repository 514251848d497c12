/*
 * Keeps records that failed in a SQLite table, reads them back, discards them and writes an audit
 * trail of what was done. A new letter is first prepared, with documents sealed and the error
 * redacted, then handed to the trace store, which inserts it in one transaction that also enforces
 * the queue's cap. Reads of letters share one column list and one row reader, which address
 * columns by position. Database work runs under the connection's lock: functions that take a
 * db::Lock expect the caller to hold it, the others take it themselves.
 */
#include "flow/store/dead_letter_store.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"
#include "flow/store/trace_db.hpp"
#include "flow/store/trace_store.hpp"
#include "privacy/masking.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {

namespace {

constexpr std::uint64_t kDefaultPage = 50;
constexpr std::uint64_t kMaxPage = 500;
constexpr std::uint64_t kMaxAuditListed = 1000;

// Every read of letters selects these, in this order.
constexpr std::string_view kLetterColumns =
    "id, ts, source, machine_id, frame_ts, error, node_id, pipeline, status, attempts, last_attempt_at, "
    "last_result, replay_of, resolved_at, value_json, origin_json, edited_value_json, edited_origin_json";

// Without a master key the text is stored as it is. The label names the column the text belongs
// to, and reading must pass the same one, so a new document column needs its own label on both
// sides.
std::string seal_document(const secrets::MasterKey* key, std::string_view label, std::string text) {
    if (key == nullptr) return text;
    return secrets::seal_text(key->data_key, key->key_id, label, text);
}

DeadLetterError internal(const Error& e) {
    return DeadLetterError::internal(e.chain());
}

// A document column: absent when NULL; JSON null when it does not open
// (logged) or is not JSON.
std::optional<nlohmann::json> open_sealed_column(const db::Statement& row, int position,
                                                 const secrets::MasterKey* key) {
    // In the order of the document columns in kLetterColumns, which start at 14: position 14 takes
    // the first label and 17 the last. Any other position would index outside the array, so a
    // column added before value_json means changing this offset and the loop in
    // read_dead_letter_row.
    static constexpr std::string_view kLabels[] = {kValueLabel, kOriginLabel, kEditedValueLabel, kEditedOriginLabel};
    if (row.is_null(position)) return std::nullopt;
    const auto label = kLabels[position - 14];
    auto opened = secrets::open_sealed_text(key, label, row.text(position));
    // The failure is logged and not returned, so that one document sealed under another key does
    // not hide the letter or fail a whole listing.
    if (!opened) {
        core::module_logger("kelm_loom::pipeline::dlq")
            ->error("dead letter column {}: {}", label, opened.error().message());
        return nlohmann::json();
    }
    // The store's own text: read past the bound meant for outside input, so
    // that a record parked from a deeper source (XML) is not lost as null.
    auto parsed = core::parse_stored_json_text(*opened);
    if (!parsed) return nlohmann::json();
    return std::move(*parsed);
}

// Column `position` must hold `wanted`, or NULL where `nullable`.
std::optional<DeadLetterError> check_column(const db::Statement& row, int position, db::ColumnType wanted,
                                            bool nullable) {
    // Used for the error message only, and in the order of the first fourteen letter columns.
    static constexpr std::string_view kNames[] = {
        "id",       "ts",     "source",   "machine_id",      "frame_ts",    "error",     "node_id",
        "pipeline", "status", "attempts", "last_attempt_at", "last_result", "replay_of", "resolved_at"};
    auto checked = db::expect_column(row, position, wanted, kNames[position], nullable);
    if (!checked) return internal(checked.error());
    return std::nullopt;
}

// Turns the current row into a letter. The four documents are opened even when the caller does not
// want them, because `edited` is derived from two of them; a document that does not open is
// therefore logged in either case.
DeadLetterResult read_dead_letter_row(const db::Statement& row, const secrets::MasterKey* key, bool include_values) {
    DeadLetter letter;
    letter.value = open_sealed_column(row, 14, key);
    letter.origin = open_sealed_column(row, 15, key);
    letter.edited_value = open_sealed_column(row, 16, key);
    letter.edited_origin = open_sealed_column(row, 17, key);
    // Types are checked before any value is read, since SQLite converts on reading: the text
    // 'many' in attempts would come out as 0. The integers are id, attempts and replay_of, and the
    // columns from last_attempt_at on may be NULL.
    for (int position = 0; position < 14; ++position) {
        const bool integer = position == 0 || position == 9 || position == 12;
        const bool nullable = position >= 10;
        if (auto bad = check_column(row, position, integer ? db::ColumnType::integer : db::ColumnType::text, nullable))
            return std::unexpected(std::move(*bad));
    }
    letter.id = row.int64(0);
    letter.ts = row.text(1);
    letter.source = row.text(2);
    letter.machine_id = row.text(3);
    letter.frame_ts = row.text(4);
    letter.error = row.text(5);
    letter.node_id = row.text(6);
    letter.pipeline = row.text(7);
    letter.status = row.text(8);
    letter.attempts = row.int64(9);
    letter.last_attempt_at = row.opt_text(10);
    letter.last_result = row.opt_text(11);
    letter.replay_of = row.opt_int64(12);
    letter.resolved_at = row.opt_text(13);
    // Has to come before the reset below. An edited document that could not be opened is JSON
    // null, not absent, and so still counts as an edit.
    letter.edited = letter.edited_value.has_value() || letter.edited_origin.has_value();
    if (!include_values) {
        letter.value.reset();
        letter.origin.reset();
        letter.edited_value.reset();
        letter.edited_origin.reset();
    }
    return letter;
}

Result<std::int64_t> single_count(const db::Lock& db, std::string_view sql, std::optional<std::int64_t> parameter) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    // With no value the parameter stays unbound, which SQLite reads as NULL. For the count of open
    // letters that is what a first failure needs: "id IS NOT NULL" holds for every row, so no
    // letter is left out.
    if (parameter) stmt->bind(1, parameter);
    if (auto r = stmt->step_row(); !r) return fail(std::move(r.error()));
    return stmt->int64(0);
}

// The statements of one insert; the caller's transaction makes them one.
DeadLetterWriteResult insert_steps(const db::Lock& db, const PreparedDeadLetter& row, std::int64_t& trimmed) {
    // Each failure below leaves at once with this error, and insert then returns without
    // committing, so no step stays without the others.
    const auto failed = [](Error e) {
        return std::unexpected(DeadLetterWriteError{DeadLetterWriteError::Kind::Failed, e.chain()});
    };
    // The letter being replayed leaves the open ones when this one parks, so
    // it does not count against the cap.
    auto open = single_count(db, "SELECT COUNT(*) FROM pipeline_dead_letters WHERE status = 'open' AND id IS NOT ?1",
                             row.replay_of);
    if (!open) return failed(std::move(open.error()));
    // The queue refuses new letters and never drops open ones. With exactly the cap in open
    // letters a new one is refused, but the replay of one of them counts one fewer and gets in,
    // because it takes that letter's place.
    if (*open >= kDeadLetterCap) {
        return std::unexpected(DeadLetterWriteError{
            DeadLetterWriteError::Kind::QueueFull,
            fmt::format("dead-letter queue is full: {} open letters; the new letter was refused", *open)});
    }
    auto insert = db.prepare(
        "INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, value_json, node_id, pipeline, "
        "origin_json, replay_of) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!insert) return failed(std::move(insert.error()));
    const auto now = table_timestamp(core::Instant::now());
    insert->bind_view(1, now)
        .bind_view(2, row.source)
        .bind_view(3, row.machine_id)
        .bind_view(4, row.frame_ts)
        .bind_view(5, row.error)
        .bind_view(6, row.value_json)
        .bind_view(7, row.node_id)
        .bind_view(8, row.pipeline)
        .bind(9, row.origin_json)
        .bind(10, row.replay_of);
    if (auto r = insert->run(); !r) return failed(std::move(r.error()));
    // Read under the same lock as the insert, so it is this letter's id and not that of another
    // writer. It is also the result of the whole insert.
    const std::int64_t id = db.last_insert_rowid();
    // The replayed letter points on to its successor, for example "replay failed again: dead
    // letter #12". The condition on the status leaves a letter alone that was resolved in the
    // meantime; the update then changes no row and the new letter still parks.
    if (row.replay_of) {
        auto supersede = db.prepare(
            "UPDATE pipeline_dead_letters SET status = 'superseded', resolved_at = ?1, last_result = ?2 "
            "WHERE id = ?3 AND status = 'open'");
        if (!supersede) return failed(std::move(supersede.error()));
        const auto result = fmt::format("replay failed again: dead letter #{}", id);
        supersede->bind(1, table_timestamp(core::Instant::now())).bind_view(2, result).bind(3, *row.replay_of);
        if (auto r = supersede->run(); !r) return failed(std::move(r.error()));
    }
    auto total = single_count(db, "SELECT COUNT(*) FROM pipeline_dead_letters", std::nullopt);
    if (!total) return failed(std::move(total.error()));
    // The total includes resolved letters. The sort key is 0 for resolved and 1 for open rows, so
    // resolved ones go first, oldest id first. After the check above at most the cap can be open,
    // so the surplus is covered by resolved rows: with a cap of 100, 100 open and 3 resolved
    // letters, the 3 resolved ones go.
    if (*total > kDeadLetterCap) {
        auto trim = db.prepare(
            "DELETE FROM pipeline_dead_letters WHERE id IN (SELECT id FROM pipeline_dead_letters "
            "ORDER BY (status = 'open'), id LIMIT ?1)");
        if (!trim) return failed(std::move(trim.error()));
        if (auto r = trim->bind(1, *total - kDeadLetterCap).run(); !r) return failed(std::move(r.error()));
        trimmed = db.changes();
    }
    return id;
}

// No limit gives 50, 0 gives 1 and 1000 gives 500.
std::uint64_t page_size(std::optional<std::uint64_t> limit) {
    return std::clamp<std::uint64_t>(limit.value_or(kDefaultPage), 1, kMaxPage);
}

}  // namespace

DeadLetterStore::DeadLetterStore(std::shared_ptr<TraceStore> store) : store_(std::move(store)) {}

// Does all the work that needs no database, so that sealing does not hold the connection's lock.
// Secret values are redacted from the error text; the documents are not redacted but sealed if
// there is a key.
PreparedDeadLetter DeadLetterStore::prepare(const NewDeadLetter& letter, const secrets::MasterKey* key) {
    PreparedDeadLetter row;
    row.value_json = seal_document(key, kValueLabel, stored_value(letter.value));
    if (letter.origin) row.origin_json = seal_document(key, kOriginLabel, stored_value(*letter.origin));
    row.source = letter.source;
    row.machine_id = letter.machine_id;
    row.error = secrets::redact_secret_values(letter.error);
    row.node_id = letter.node_id;
    row.pipeline = letter.pipeline;
    row.frame_ts = table_timestamp(letter.frame_ts);
    row.replay_of = letter.replay_of;
    return row;
}

// Returns before the letter is stored; the outcome reaches the caller only through `done`, and the
// log.
void DeadLetterStore::write(const NewDeadLetter& letter, DeadLetterWriteDone done) const {
    auto row = prepare(letter, store_->master_key());
    // The task holds its own share of the trace store, so it can run after this object is gone,
    // and it takes the prepared row instead of the caller's letter, which is only a reference.
    store_->hand_off([store = store_, row = std::move(row), done = std::move(done)] {
        auto db = store->connection().lock_ignoring_poison();
        auto result = insert(db, row);
        // Released before the callback, which may then use the store itself without waiting for a
        // lock its own caller holds.
        db.unlock();
        if (done) done(result);
    });
}

DeadLetterWriteResult DeadLetterStore::insert(const db::Lock& db, const PreparedDeadLetter& row) {
    std::int64_t trimmed = 0;
    // The transaction lives inside this lambda and has ended by the time anything is logged.
    // Leaving before the commit gives up every step, including the trim.
    DeadLetterWriteResult result = [&]() -> DeadLetterWriteResult {
        auto tx = db.begin();
        if (!tx) return std::unexpected(DeadLetterWriteError{DeadLetterWriteError::Kind::Failed, tx.error().chain()});
        auto id = insert_steps(db, row, trimmed);
        if (!id) return id;
        if (auto r = tx->commit(); !r)
            return std::unexpected(DeadLetterWriteError{DeadLetterWriteError::Kind::Failed, r.error().chain()});
        return id;
    }();
    // The log names source and machine but none of the documents. The trim is reported only on
    // success, because the count is set before the commit and would be wrong if that failed.
    if (!result) {
        core::module_logger("kelm_loom::pipeline::dlq")
            ->error("dead-letter insert failed ({}:{}): {}", row.source, row.machine_id, result.error().message);
    } else if (trimmed > 0) {
        core::module_logger("kelm_loom::pipeline::dlq")
            ->warn("dead-letter queue over {} rows: trimmed the {} oldest (resolved rows first)", kDeadLetterCap,
                   trimmed);
    }
    return result;
}

// Reads, checks, updates, audits and reads again under one lock and in one transaction, so the
// status cannot change between the check and the update, which is why the UPDATE needs no
// condition on it.
DeadLetterResult DeadLetterStore::discard(const DeadLetterActor& actor, std::int64_t id,
                                          const std::optional<std::string>& reason) const {
    auto db = store_->connection().lock_ignoring_poison();
    const auto* key = store_->master_key();
    auto tx = db.begin();
    if (!tx) return std::unexpected(internal(tx.error()));
    auto letter = get(db, key, id, false);
    if (!letter) return letter;
    if (letter->status != kStatusOpen) return std::unexpected(DeadLetterError::conflict(letter->status));
    std::optional<std::string> kept;
    // A reason of blanks counts as none: last_result is then plain "discarded" and the audit
    // reason null. With " cleanup " they are "discarded: cleanup" and "cleanup".
    if (reason) {
        const auto trimmed = core::trim_unicode(*reason);
        if (!trimmed.empty()) kept = bounded_text(trimmed);
    }
    const std::string last_result = kept ? fmt::format("discarded: {}", *kept) : std::string("discarded");
    auto update = db.prepare(
        "UPDATE pipeline_dead_letters SET status = 'discarded', resolved_at = ?1, last_result = ?2 WHERE id = ?3");
    if (!update) return std::unexpected(internal(update.error()));
    update->bind(1, table_timestamp(core::Instant::now())).bind_view(2, last_result).bind(3, id);
    if (auto r = update->run(); !r) return std::unexpected(internal(r.error()));
    // The error is copied into the audit entry because the letter can be trimmed from its table
    // later, while the trail has a cap of its own. It is redacted and bounded first.
    nlohmann::json detail = {{"reason", kept ? nlohmann::json(*kept) : nlohmann::json()},
                             {"error", bounded_text(privacy::redact_text(letter->error))}};
    // A discard that cannot be audited does not happen: the error returns before the commit.
    if (auto r = append_audit(db, key, actor, "discard", id, detail); !r) return std::unexpected(internal(r.error()));
    // Read before the commit, so the caller gets the new state, and a row that cannot be read back
    // stops the discard.
    auto after = get(db, key, id, false);
    if (!after) return after;
    if (auto r = tx->commit(); !r) return std::unexpected(internal(r.error()));
    return after;
}

// Opens no transaction, so inside one, as in discard, the entry stands or falls with the action it
// describes.
Result<void> DeadLetterStore::append_audit(const db::Lock& db, const secrets::MasterKey* key,
                                           const DeadLetterActor& actor, std::string_view action,
                                           std::optional<std::int64_t> dead_letter_id, const nlohmann::json& detail) {
    const auto ts = table_timestamp(core::Instant::now());
    const auto text = seal_document(key, kAuditDetailLabel, core::to_json_text(detail));
    auto insert = db.prepare(
        "INSERT INTO pipeline_dead_letter_audit (ts, actor, via, action, dead_letter_id, detail_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(std::move(insert.error()));
    insert->bind_view(1, ts)
        .bind_view(2, actor.name)
        .bind_view(3, actor.via)
        .bind_view(4, action)
        .bind(5, dead_letter_id)
        .bind_view(6, text);
    if (auto r = insert->run(); !r) return r;
    // Trims by id distance and not by row count: with a cap of 100 and a newest id of 130, ids up
    // to 30 go. Gaps in the ids leave fewer rows than the cap. A failed trim is returned as a
    // failure of the whole call.
    auto trim = db.prepare(
        "DELETE FROM pipeline_dead_letter_audit WHERE id <= (SELECT MAX(id) FROM pipeline_dead_letter_audit) - ?1");
    if (!trim) return fail(std::move(trim.error()));
    return trim->bind(1, kAuditCap).run();
}

// Has no way to report an error: if the query fails, the counts come back at their defaults.
DeadLetterCounts DeadLetterStore::count_by_status() const {
    DeadLetterCounts counts;
    auto db = store_->connection().lock_ignoring_poison();
    auto stmt = db.prepare("SELECT status, COUNT(*) FROM pipeline_dead_letters GROUP BY status");
    if (!stmt) return counts;
    // Filled apart from `counts`, so that an error halfway returns the defaults and not a partial
    // tally that looks complete. A status with no rows has no group and keeps its default.
    DeadLetterCounts found;
    for (;;) {
        auto row = stmt->step();
        if (!row) return counts;
        if (!*row) break;
        const auto status = stmt->text(0);
        const auto n = stmt->int64(1);
        if (status == kStatusOpen) found.open = n;
        if (status == kStatusReplayed) found.replayed = n;
        if (status == kStatusDiscarded) found.discarded = n;
        if (status == kStatusSuperseded) found.superseded = n;
    }
    return found;
}

// Reads one letter under the caller's lock, and sees the caller's own uncommitted changes; discard
// relies on that for its second read.
DeadLetterResult DeadLetterStore::get(const db::Lock& db, const secrets::MasterKey* key, std::int64_t id,
                                      bool include_values) {
    auto stmt = db.prepare(fmt::format("SELECT {} FROM pipeline_dead_letters WHERE id = ?1", kLetterColumns));
    if (!stmt) return std::unexpected(internal(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(internal(row.error()));
    if (!*row) return std::unexpected(DeadLetterError::not_found());
    return read_dead_letter_row(*stmt, key, include_values);
}

// For callers that do not hold the lock; code that already has it calls get. Documents are
// included.
DeadLetterResult DeadLetterStore::get_locked(std::int64_t id) const {
    auto db = store_->connection().lock_ignoring_poison();
    return get(db, store_->master_key(), id, true);
}

std::expected<std::vector<DeadLetter>, DeadLetterError> DeadLetterStore::list(const DeadLetterQuery& query,
                                                                              bool include_values) const {
    // Built before the lock is taken, so an unknown status is refused without touching the
    // database.
    auto filter = where_clause(query);
    if (!filter) return std::unexpected(std::move(filter.error()));
    filter->parameters.emplace_back(static_cast<std::int64_t>(page_size(query.limit)));
    // Held below SQLite's signed range: a larger skip would turn negative,
    // which SQLite reads as no skip at all and answers the first page.
    const std::uint64_t skip = std::min<std::uint64_t>(query.offset.value_or(0), std::numeric_limits<std::int64_t>::max());
    filter->parameters.emplace_back(static_cast<std::int64_t>(skip));
    // Limit and offset come after the filter's own parameters and take the last two numbers. The
    // default query binds the status as ?1, which makes them ?2 and ?3; any parameter added later
    // has to keep them last.
    const auto n = filter->parameters.size();
    const auto sql = fmt::format("SELECT {} FROM pipeline_dead_letters{} ORDER BY id {} LIMIT ?{} OFFSET ?{}",
                                 kLetterColumns, filter->text, query.oldest_first ? "ASC" : "DESC", n - 1, n);
    auto db = store_->connection().lock_ignoring_poison();
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(internal(stmt.error()));
    bind_parameters(*stmt, filter->parameters);
    std::vector<DeadLetter> letters;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(internal(row.error()));
        if (!*row) break;
        auto letter = read_dead_letter_row(*stmt, store_->master_key(), include_values);
        // One row with a wrongly typed column fails the whole listing, whereas a document that
        // does not open only reads as null.
        if (!letter) return std::unexpected(std::move(letter.error()));
        letters.push_back(std::move(*letter));
    }
    return letters;
}

// Uses the same filter as list but neither limit nor offset, so it gives the total behind any
// page.
std::expected<std::int64_t, DeadLetterError> DeadLetterStore::count(const DeadLetterQuery& query) const {
    auto filter = where_clause(query);
    if (!filter) return std::unexpected(std::move(filter.error()));
    auto db = store_->connection().lock_ignoring_poison();
    auto stmt = db.prepare("SELECT COUNT(*) FROM pipeline_dead_letters" + filter->text);
    if (!stmt) return std::unexpected(internal(stmt.error()));
    bind_parameters(*stmt, filter->parameters);
    if (auto r = stmt->step_row(); !r) return std::unexpected(internal(r.error()));
    return stmt->int64(0);
}

std::vector<DeadLetterAuditEntry> DeadLetterStore::audit_trail(std::optional<std::int64_t> dead_letter_id,
                                                               std::uint64_t limit) const {
    limit = std::clamp<std::uint64_t>(limit, 1, kMaxAuditListed);
    auto db = store_->connection().lock_ignoring_poison();
    // A NULL first parameter turns the condition off and lists the entries of all letters,
    // including those of bulk actions, which name no letter.
    auto stmt = db.prepare(
        "SELECT id, ts, actor, via, action, dead_letter_id, detail_json FROM pipeline_dead_letter_audit "
        "WHERE (?1 IS NULL OR dead_letter_id = ?1) ORDER BY id DESC LIMIT ?2");
    if (!stmt) return {};
    stmt->bind(1, dead_letter_id).bind(2, static_cast<std::int64_t>(limit));
    std::vector<DeadLetterAuditEntry> entries;
    for (;;) {
        auto row = stmt->step();
        if (!row) return {};
        if (!*row) break;
        // A column of another type would read as a converted value. The trail
        // does not fail, so a bad row empties it; the error (named after the
        // letters table's columns) is not shown.
        for (int position = 0; position < 6; ++position) {
            const auto wanted = position == 0 || position == 5 ? db::ColumnType::integer : db::ColumnType::text;
            if (check_column(*stmt, position, wanted, position == 5)) return {};
        }
        DeadLetterAuditEntry entry{stmt->int64(0), stmt->text(1),      stmt->text(2), stmt->text(3),
                                   stmt->text(4),  stmt->opt_int64(5), nullptr};
        // An entry whose detail does not open or is not JSON is still listed, with a null detail;
        // only the failure to open is logged.
        auto opened = secrets::open_sealed_text(store_->master_key(), kAuditDetailLabel, stmt->text(6));
        if (!opened) {
            core::module_logger("kelm_loom::pipeline::dlq")
                ->error("dead-letter audit detail: {}", opened.error().message());
        } else if (auto parsed = core::parse_stored_json_text(*opened)) {
            entry.detail = std::move(*parsed);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Writes an entry on its own, under its own lock and outside any transaction of the caller.
// Failure is logged and not returned, so unlike in discard, the action being recorded is not held
// back by it.
void record_dead_letter_audit(const DeadLetterStore& store, const DeadLetterActor& actor, std::string_view action,
                              std::optional<std::int64_t> dead_letter_id, const nlohmann::json& detail) {
    auto& trace_store = store.trace_store();
    auto db = trace_store.connection().lock_ignoring_poison();
    if (auto r = DeadLetterStore::append_audit(db, trace_store.master_key(), actor, action, dead_letter_id, detail); !r)
        core::module_logger("kelm_loom::pipeline::dlq")->error("dead-letter audit write failed: {}", r.error().chain());
}

}  // namespace kelm::pipeline::store
