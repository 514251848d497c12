/*
 * Stores records that wait for a human decision and hands out their state. A record is parked as
 * pending, decided once, and by that decision queued for its return to the flow; requeue starts
 * that return again after a failure. Each method takes the connection lock for its own statements,
 * and state changes are judged by the number of rows they changed. The process shares one store
 * through a slot, which open fills from a file. Payloads are sealed on the way in when a key is
 * present and opened again when a row is read.
 */
#include "flow/approvals/approval_store.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/module_logger.hpp"
#include "core/store_slot.hpp"
#include "core/text.hpp"
#include "core/text_forms.hpp"
#include "db/table_columns.hpp"
#include "flow/approvals/approval_row.hpp"
#include "secrets/sealed.hpp"

namespace kelm::pipeline::approvals {
namespace {

std::unexpected<ApprovalError> approval_error(ApprovalError::Kind kind, std::string message = {}) {
    return std::unexpected(ApprovalError{kind, std::move(message)});
}

// Passes on the whole error chain as text, so callers see the cause and not only the outermost
// message.
std::unexpected<ApprovalError> database(const Error& e) {
    return approval_error(ApprovalError::Kind::Database, e.chain());
}

std::int64_t system_now_ms() {
    return core::Instant::now().unix_millis();
}

// Lives in the same database as the approvals. IF NOT EXISTS leaves a table from an existing file
// as it is, so columns new to this text must also be added in open_file.
const std::string_view kGoLiveSchema =
    "CREATE TABLE IF NOT EXISTS golive_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, var TEXT NOT NULL, "
    "value TEXT NOT NULL, from_value TEXT, nodes_json TEXT NOT NULL DEFAULT '[]', reason TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', environment TEXT NOT NULL DEFAULT '', requested_by TEXT NOT NULL, "
    "requested_kind TEXT NOT NULL, requested_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, decided_by TEXT, "
    "decided_kind TEXT, decided_role TEXT, decided_ms INTEGER, decision_comment TEXT, applied_ms INTEGER, "
    "requested_person TEXT, "
    "requested_account TEXT); "
    "CREATE INDEX IF NOT EXISTS golive_var ON golive_requests (var, status);";

// Plain joining works because the first schema ends with a semicolon.
std::string full_schema() {
    return std::string(kApprovalsSchema) + " " + std::string(kGoLiveSchema);
}

// Unicode scalar values of valid UTF-8: every byte that does not continue one.
std::size_t char_count(std::string_view text) {
    // In UTF-8 a continuation byte has the form 10xxxxxx. For "é", bytes C3 A9, the mask gives C0
    // and 80, so only the first byte counts and the result is 1.
    std::size_t n = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0U) != 0x80U) ++n;
    return n;
}

// The words that park and decision_word write into the status column; a new status must be added
// here before a filter can use it.
bool is_status_word(std::string_view s) {
    return s == "pending" || s == "approved" || s == "rejected" || s == "timed_out";
}

std::string users_json(const std::vector<std::string>& users) {
    try {
        return nlohmann::json(users).dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

// A function-local static is built on the first call, so it does not depend on the initialization
// order of other globals. The factory opens an in-memory store, which does not outlive the
// process.
core::StoreSlot<ApprovalStore>& approvals_slot() {
    static core::StoreSlot<ApprovalStore> slot(
        []() -> Result<std::shared_ptr<ApprovalStore>> { return ApprovalStore::open_memory(); });
    return slot;
}

}  // namespace

// A row starts as pending with resume 'none', which keeps it out of the queue until it is decided.
// The index on node and dedupe key is not unique, because the same key may be parked again once
// the earlier approval has settled.
const std::string_view kApprovalsSchema =
    "CREATE TABLE IF NOT EXISTS approvals (id INTEGER PRIMARY KEY AUTOINCREMENT, node_id TEXT NOT NULL, "
    "label TEXT NOT NULL DEFAULT '', pipeline TEXT NOT NULL, source TEXT NOT NULL, machine_id TEXT NOT NULL, "
    "frame_ts TEXT NOT NULL, value_json TEXT NOT NULL, origin_json TEXT, title TEXT NOT NULL, "
    "summary TEXT NOT NULL DEFAULT '', amount_micro INTEGER, currency TEXT, dedupe_key TEXT, role TEXT NOT NULL, "
    "users_json TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'pending', created_ms INTEGER NOT NULL, "
    "expires_ms INTEGER, escalate_ms INTEGER, escalated_ms INTEGER, decided_ms INTEGER, decided_by TEXT, "
    "decided_role TEXT, comment TEXT, resume TEXT NOT NULL DEFAULT 'none', resume_attempts INTEGER NOT NULL "
    "DEFAULT 0, resume_error TEXT, resumed_ms INTEGER, parked_invocation INTEGER, resume_invocation INTEGER); "
    "CREATE INDEX IF NOT EXISTS approvals_status ON approvals (status, created_ms); "
    "CREATE INDEX IF NOT EXISTS approvals_resume ON approvals (resume); "
    "CREATE INDEX IF NOT EXISTS approvals_node_key ON approvals (node_id, dedupe_key);";

// approval_error leaves the message empty for NotFound, so the text for that kind is supplied
// here.
std::string ApprovalError::text() const {
    return kind == Kind::NotFound ? "no such approval" : message;
}

// The result is stored in the status column, so changing a word would cut off existing rows. The
// switch has no default, which lets a compiler warn about a decision that is not handled.
std::string_view decision_word(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::Approved: return "approved";
        case ApprovalDecision::Rejected: return "rejected";
        case ApprovalDecision::TimedOut: break;
    }
    return "timed_out";
}

std::string approval_time_text(std::int64_t ms) {
    return core::ms_to_rfc3339(ms);
}

double waiting_hours(std::int64_t created_ms, std::optional<std::int64_t> decided_ms, std::int64_t now_ms) {
    // An undecided approval is measured up to now.
    const std::int64_t end = decided_ms.value_or(now_ms);
    // A clock set back could make the end earlier than the creation; the wait is then 0 and not
    // negative.
    const double waited = static_cast<double>(std::max<std::int64_t>(end - created_ms, 0));
    // Rounds to one decimal: 6000000 ms is 1.667 h, times ten is 16.67, rounded to 17, which gives
    // 1.7.
    return std::round(waited / 3'600'000.0 * 10.0) / 10.0;
}

// Picks the largest unit that divides the time evenly, with minutes as the fallback. 5400000 ms is
// 5400 s, not a whole number of hours, so it becomes "90 min". Remainders are cut, not rounded:
// 90000 ms gives "1 min".
std::string timeout_text(std::int64_t d) {
    const std::int64_t s = d / 1000;
    if (d >= 86'400'000 && s % 86'400 == 0) return fmt::format("{} d", s / 86'400);
    if (d >= 3'600'000 && s % 3'600 == 0) return fmt::format("{} h", s / 3'600);
    if (d < 60'000) return fmt::format("{} s", s);
    return fmt::format("{} min", s / 60);
}

// Returns a condition that is either empty or starts with a space, ready to follow a table name,
// and the values in the order of their question marks. Values travel as parameters; only fixed
// clause texts enter the SQL.
std::pair<std::string, std::vector<std::string>> ApprovalFilter::to_sql() const {
    std::vector<std::string> clauses;
    std::vector<std::string> params;
    std::string in;
    for (const auto& s : statuses) {
        // Unknown words are skipped. If none is left, no status clause is added and approvals of
        // every status match.
        if (!is_status_word(s)) continue;
        in += in.empty() ? "?" : ",?";
        params.push_back(s);
    }
    if (!in.empty()) clauses.push_back("status IN (" + in + ")");
    if (node_id) {
        clauses.emplace_back("node_id = ?");
        params.push_back(*node_id);
    }
    if (resume) {
        clauses.emplace_back("resume = ?");
        params.push_back(*resume);
    }
    if (text) {
        const auto trimmed = core::trim_unicode(*text);
        // A search of nothing but blanks counts as no search.
        if (!trimmed.empty()) {
            // LIKE has no escape character in SQLite unless one is named, so each of the three
            // comparisons names it.
            clauses.emplace_back(
                R"((title LIKE ? ESCAPE '\' OR summary LIKE ? ESCAPE '\' OR dedupe_key LIKE ? ESCAPE '\'))");
            const auto pattern = core::like_pattern(trimmed);
            // Three copies, because each question mark takes a value of its own.
            params.insert(params.end(), 3, pattern);
        }
    }
    std::string where;
    for (std::size_t i = 0; i < clauses.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + clauses[i];
    return {std::move(where), std::move(params)};
}

// A null key is allowed: park then stores the payload as plain JSON text.
ApprovalStore::ApprovalStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef key)
    : connection_(std::move(connection)), key_(std::move(key)), clock_(system_now_ms) {}

Result<std::shared_ptr<ApprovalStore>> ApprovalStore::open_file(const std::filesystem::path& data_dir,
                                                                secrets::MasterKeyRef key) {
    const std::string path = (data_dir / "approvals.db").string();
    auto connection = db::Connection::open(path, "PRAGMA journal_mode=WAL; " + full_schema(),
                                           fmt::format("failed to open approvals db {}", path));
    if (!connection) return fail(std::move(connection.error()));
    {
        // The lock ends with this block, before the connection is moved into the store below.
        auto lock = (*connection)->lock();
        if (!lock) return fail(std::move(lock.error()));
        // A file created before the column existed lacks it, and every row read selects it through
        // kApprovalColumns.
        if (auto added = db::add_column_if_missing(*lock, "approvals", "currency", "TEXT"); !added)
            return fail(std::move(added.error()));
        for (const char* column : {"requested_person", "requested_account"})
            if (auto added = db::add_column_if_missing(*lock, "golive_requests", column, "TEXT"); !added)
                return fail(std::move(added.error()));
        // A row still running at this point was left by a process that ended, and no outcome will
        // arrive for it. It is marked rather than queued, so the record does not enter the flow a
        // second time unless requeue is called.
        if (auto marked = lock->exec("UPDATE approvals SET resume = 'interrupted', resume_error = 'the connector "
                                     "stopped while the record was resumed' WHERE resume = 'running'");
            !marked)
            return fail(std::move(marked.error()));
        // SQLite reports the count of the latest change, so it must be read before another
        // statement writes.
        if (const auto n = lock->changes(); n > 0)
            core::module_logger("kelm_loom::finance::approvals")
                ->warn("{} approved record(s) were being resumed when the connector stopped: see the approvals inbox",
                       n);
    }
    return std::make_shared<ApprovalStore>(std::move(*connection), std::move(key));
}

// Throws where open_file returns an error. There is no key, so payloads are kept unsealed.
std::shared_ptr<ApprovalStore> ApprovalStore::open_memory() {
    auto connection = db::Connection::open(":memory:", full_schema());
    if (!connection) throw std::runtime_error("approvals schema: " + connection.error().chain());
    return std::make_shared<ApprovalStore>(std::move(*connection), nullptr);
}

// On failure the slot is left untouched and the error is only logged, so shared continues to hand
// out what the slot provides.
void ApprovalStore::open(const std::filesystem::path& data_dir, secrets::MasterKeyRef key) {
    auto store = open_file(data_dir, std::move(key));
    if (!store) {
        core::module_logger("kelm_loom::finance::approvals")
            ->error(
                "approvals store unavailable ({}): parked records and go-live requests only last until the next "
                "restart",
                store.error().chain());
        return;
    }
    approvals_slot().replace(std::move(*store));
}

// The caller holds a share of the store, so a later open that replaces the slot's store does not
// destroy the one in use.
std::shared_ptr<ApprovalStore> ApprovalStore::shared() {
    auto store = approvals_slot().get();
    if (!store) throw std::runtime_error("in-memory sqlite: " + store.error().chain());
    return std::move(*store);
}

// Serializing, the size check and sealing come before the lock, so a refused record never reaches
// the database and the connection is not held during that work.
ApprovalResult<Parked> ApprovalStore::park(const ParkRequest& request) {
    std::string value;
    std::optional<std::string> origin;
    try {
        // dump throws on text that is not valid UTF-8; the request is then refused as invalid and
        // nothing is stored.
        value = request.value.dump();
        if (request.origin) origin = request.origin->dump();
    } catch (const nlohmann::json::exception& e) {
        return approval_error(ApprovalError::Kind::Invalid, e.what());
    }
    // Measured on the plain JSON, before sealing changes the length.
    if (value.size() > kMaxParkedBytes)
        return approval_error(
            ApprovalError::Kind::Invalid,
            fmt::format("the record is {} KiB: records over 1024 KiB are not parked", value.size() / 1024));
    if (key_) {
        value = secrets::seal_text(key_->data_key, key_->key_id, "approvals.value", value);
        if (origin) origin = secrets::seal_text(key_->data_key, key_->key_id, "approvals.origin", *origin);
    }
    const std::int64_t created = now_ms();
    const std::string frame_ts = core::format_rfc3339_offset(request.frame_ts);

    auto lock = connection_->lock();
    if (!lock) return database(lock.error());
    // An approval with the same node and key that is still waiting or on its way back is returned
    // in place of a new one, with the flag set to true. Done, failed and interrupted ones do not
    // count, so their key can be parked again. Search and insert share one lock, so another park
    // on this connection cannot slip in between.
    if (request.dedupe_key) {
        auto found = lock->cached(
            "SELECT id FROM approvals WHERE node_id = ?1 AND dedupe_key = ?2 AND (status = 'pending' OR resume IN "
            "('queued','running')) ORDER BY id LIMIT 1");
        if (!found) return database(found.error());
        (*found)->bind(1, request.node_id).bind(2, *request.dedupe_key);
        auto row = (*found)->step();
        if (!row) return database(row.error());
        if (*row) return Parked{(*found)->int64(0), true};
    }
    // The currency is parameter 19 although it stands in the middle of the column list. The
    // numbers, not the positions, decide which bind belongs to which column.
    auto insert = lock->cached(
        "INSERT INTO approvals (node_id, label, pipeline, source, machine_id, frame_ts, value_json, origin_json, "
        "title, summary, amount_micro, currency, dedupe_key, role, users_json, status, created_ms, expires_ms, "
        "escalate_ms, parked_invocation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?19, ?12, ?13, ?14, "
        "'pending', ?15, ?16, ?17, ?18)");
    if (!insert) return database(insert.error());
    auto& s = **insert;
    s.bind(1, request.node_id).bind(2, request.label).bind(3, request.pipeline).bind(4, request.source);
    s.bind(5, request.machine_id).bind(6, frame_ts).bind(7, value).bind(8, origin);
    s.bind(9, request.title).bind(10, request.summary).bind(11, request.amount_micro).bind(12, request.dedupe_key);
    s.bind(13, request.role.as_str()).bind(14, users_json(request.users)).bind(15, created);
    // Relative times become absolute deadlines: created at 1000000 with a timeout of 60000 expires
    // at 1060000. Without a timeout the column is NULL and the sweep passes the row over.
    s.bind(16, request.timeout_ms ? std::optional<std::int64_t>(created + *request.timeout_ms) : std::nullopt);
    s.bind(17, request.escalate_after_ms ? std::optional<std::int64_t>(created + *request.escalate_after_ms)
                                         : std::nullopt);
    s.bind(18, request.parked_invocation).bind(19, request.currency);
    if (auto ran = s.run(); !ran) return database(ran.error());
    // The row id belongs to the connection, so it is read under the same lock, before another
    // insert can replace it.
    return Parked{lock->last_insert_rowid(), false};
}

// Keeps a missing row (NotFound) apart from a failed read (Database); a column of the wrong type
// counts as the latter. It takes the lock itself, so the methods here call it after their own lock
// has ended.
ApprovalResult<ApprovalRow> ApprovalStore::read_row(std::int64_t id, bool with_payload) {
    auto lock = connection_->lock();
    if (!lock) return database(lock.error());
    auto select = lock->cached(fmt::format("SELECT {} FROM approvals WHERE id = ?1", kApprovalColumns));
    if (!select) return database(select.error());
    (*select)->bind(1, id);
    auto row = (*select)->step();
    if (!row) return database(row.error());
    if (!*row) return approval_error(ApprovalError::Kind::NotFound);
    auto read = approval_from_row(**select, key_.get(), with_payload, now_ms());
    if (!read) return database(read.error());
    return std::move(*read);
}

ApprovalResult<ApprovalRow> ApprovalStore::get(std::int64_t id, bool with_payload) {
    return read_row(id, with_payload);
}

nlohmann::json ApprovalStore::counts() {
    // Preset to zero because GROUP BY returns no line for a status without rows.
    nlohmann::json counts = {{"pending", 0}, {"approved", 0}, {"rejected", 0}, {"timed_out", 0}};
    std::int64_t attention = 0;
    auto lock = connection_->lock();
    // Errors are not reported: a count that cannot be read stays zero and the object keeps its
    // shape.
    if (!lock) {
        counts["needs_attention"] = 0;
        return counts;
    }
    if (auto by_status = lock->prepare("SELECT status, COUNT(*) FROM approvals GROUP BY status")) {
        while (true) {
            auto row = by_status->step();
            if (!row || !*row) break;
            counts[by_status->text(0)] = by_status->int64(1);
        }
    }
    // The same two states that requeue accepts, so the number tells how many approvals can be
    // queued again.
    if (auto failed = lock->prepare("SELECT COUNT(*) FROM approvals WHERE resume IN ('failed','interrupted')")) {
        if (auto row = failed->step(); row && *row) attention = failed->int64(0);
    }
    counts["needs_attention"] = attention;
    return counts;
}

ApprovalResult<ApprovalPage> ApprovalStore::list(const ApprovalFilter& filter, std::int64_t limit, std::int64_t offset,
                                                 bool whole_window) {
    const auto [where, params] = filter.to_sql();
    // The caller's limit and offset are ignored here, and the first kMaxPage rows are returned.
    if (whole_window) {
        limit = kMaxPage;
        offset = 0;
    } else {
        // A limit of 0 or less becomes 1. This matters because SQLite treats a negative LIMIT as
        // no limit.
        limit = std::clamp<std::int64_t>(limit, 1, kMaxPage);
    }
    ApprovalPage page;
    {
        auto lock = connection_->lock();
        if (!lock) return database(lock.error());
        // Pending approvals come first, oldest on top; the others follow, newest on top. The CASE
        // terms are NULL for decided rows, which therefore tie and fall through to created_ms
        // DESC. With pending rows created at 10 and 20 and decided ones at 5 and 30, the order is
        // 10, 20, 30, 5.
        auto rows = lock->prepare(fmt::format(
            "SELECT {} FROM approvals{} ORDER BY (status = 'pending') DESC, CASE WHEN status = 'pending' THEN "
            "created_ms END ASC, CASE WHEN status = 'pending' THEN id END ASC, created_ms DESC, id DESC LIMIT ? "
            "OFFSET ?",
            kApprovalColumns, where));
        if (!rows) return database(rows.error());
        int n = 0;
        // Bare question marks are numbered in text order, so the filter's values must be bound
        // before limit and offset.
        for (const auto& p : params) rows->bind(++n, p);
        rows->bind(++n, limit).bind(++n, offset);
        const std::int64_t now = now_ms();
        while (true) {
            auto row = rows->step();
            if (!row) return database(row.error());
            if (!*row) break;
            auto read = approval_from_row(*rows, key_.get(), false, now);
            // One row that cannot be read fails the whole page, so a shortened list is not
            // mistaken for a complete one.
            if (!read) return database(read.error());
            page.rows.push_back(std::move(*read));
        }
    }
    {
        auto lock = connection_->lock();
        if (!lock) return database(lock.error());
        // Uses the same condition without a limit, so the total covers every match and not just
        // this page.
        auto total = lock->prepare(fmt::format("SELECT COUNT(*) FROM approvals{}", where));
        if (!total) return database(total.error());
        int n = 0;
        for (const auto& p : params) total->bind(++n, p);
        if (auto row = total->step_row(); !row) return database(row.error());
        page.total = total->int64(0);
    }
    // Not affected by the filter: these numbers cover the whole table. counts takes the lock
    // itself, hence the call after the block.
    page.counts = counts();
    return page;
}

// Input is checked before the database is touched. The first decision wins, and a later one gets a
// conflict that names it.
ApprovalResult<ApprovalRow> ApprovalStore::decide(std::int64_t id, ApprovalDecision decision,
                                                  std::string_view decided_by, std::string_view decided_role,
                                                  std::optional<std::string_view> comment) {
    std::optional<std::string> note;
    // A comment of blanks only is treated as missing, so it does not satisfy the rule for
    // rejections below.
    if (comment) {
        const auto trimmed = core::trim_unicode(*comment);
        if (!trimmed.empty()) note = std::string(trimmed);
    }
    // The limit counts characters and not bytes, so text with accents is not cut short.
    if (note && char_count(*note) > kMaxCommentChars)
        return approval_error(ApprovalError::Kind::Invalid, "the comment is longer than 2000 characters");
    if (decision == ApprovalDecision::Rejected && !note)
        return approval_error(ApprovalError::Kind::Invalid, "a rejection needs a comment (the reason)");
    std::int64_t changed = 0;
    {
        auto lock = connection_->lock();
        if (!lock) return database(lock.error());
        // Status and resume change in one statement, so no approval can be seen as decided but not
        // queued. Rejections and time-outs are queued too, since the flow has to learn of them as
        // well.
        auto update = lock->cached(
            "UPDATE approvals SET status = ?2, decided_ms = ?3, decided_by = ?4, decided_role = ?5, comment = ?6, "
            "resume = 'queued' WHERE id = ?1 AND status = 'pending'");
        if (!update) return database(update.error());
        (*update)->bind(1, id).bind(2, decision_word(decision)).bind(3, now_ms()).bind(4, decided_by);
        (*update)->bind(5, decided_role).bind(6, note);
        if (auto ran = (*update)->run(); !ran) return database(ran.error());
        // Read while the lock is held, because the count belongs to the connection and another
        // writer would overwrite it.
        changed = lock->changes();
    }
    if (changed == 1) return read_row(id, false);
    // Nothing changed, so the row is read to find out why: it is missing, or it has been decided,
    // as in "approval #7 is already approved (by alice)".
    auto row = read_row(id, false);
    if (!row) return std::unexpected(std::move(row.error()));
    const std::string by = row->decided_by ? fmt::format(" (by {})", *row->decided_by) : std::string();
    return approval_error(ApprovalError::Kind::Conflict,
                          fmt::format("approval #{} is already {}{}", id, row->status, by));
}

// Resetting the attempts gives the approval its full number of tries again. The old error stays
// visible until a claim clears it or a new one replaces it.
ApprovalResult<ApprovalRow> ApprovalStore::requeue(std::int64_t id) {
    std::int64_t changed = 0;
    {
        auto lock = connection_->lock();
        if (!lock) return database(lock.error());
        auto update = lock->cached(
            "UPDATE approvals SET resume = 'queued', resume_attempts = 0 WHERE id = ?1 AND resume IN "
            "('failed','interrupted')");
        if (!update) return database(update.error());
        (*update)->bind(1, id);
        if (auto ran = (*update)->run(); !ran) return database(ran.error());
        changed = lock->changes();
    }
    auto row = read_row(id, false);
    // Returns the queued row on success, or the read's own error, such as NotFound. Only an
    // existing row in another state goes on to the conflict.
    if (changed == 1 || !row) return row;
    return approval_error(ApprovalError::Kind::Conflict,
                          fmt::format("approval #{} is not failed or interrupted (resume: {})", id, row->resume));
}

nlohmann::json approval_decision(const ApprovalRow& row) {
    // Missing values are written as null, so every key is present whatever the decision was.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return nlohmann::json{{"id", row.id},
                          {"decision", row.status},
                          {"by", opt(row.decided_by)},
                          {"role", opt(row.decided_role)},
                          {"at", opt(row.decided_at)},
                          {"comment", opt(row.comment)}};
}

// Needs a row read with its payload; without a value the result is null. Only objects can carry
// the two extra keys, so an array or a number is returned unchanged and without the decision.
nlohmann::json resumed_record(const ApprovalRow& row) {
    nlohmann::json record = row.value.value_or(nlohmann::json());
    if (record.is_object()) {
        // Replaces a key of the same name in the record, so a record parked a second time carries
        // its latest decision.
        record["_approval"] = approval_decision(row);
        record["_approval_resume"] = nlohmann::json{{"id", row.id}};
    }
    return record;
}

}  // namespace kelm::pipeline::approvals
