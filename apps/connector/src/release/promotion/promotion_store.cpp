/*
 * Keeps received promotions in one SQLite table and takes each from pending to a decision. open()
 * creates the table on a shared connection, and the public calls each take that connection's lock
 * for their own work. find_pending, insert_pending and prune are handed a lock already held, so
 * file_pending can run them inside one transaction. Queries for whole rows share a column list and
 * pass through PromotionRow::from_row, which leaves out the bundle text; bundle() fetches and
 * parses that on its own. The free functions at the end turn labels, times and errors into text.
 */
#include "release/promotion/promotion_store.hpp"

#include <array>

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::release::promotion {
namespace {

// Both statements do nothing when their object exists, so open() can run on a database already in
// use. AUTOINCREMENT keeps the id of a deleted row from being given out again, so an old id cannot
// come to mean a newer promotion after prune.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS promotions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "received_at_ms INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "source_name TEXT NOT NULL, "
    "source_env TEXT NOT NULL, "
    "source_version INTEGER NOT NULL, "
    "hash TEXT NOT NULL, "
    "sent_by TEXT NOT NULL, "
    "message TEXT, "
    "nodes INTEGER NOT NULL, "
    "edges INTEGER NOT NULL, "
    "bundle TEXT NOT NULL, "
    "decided_by TEXT, "
    "decided_at_ms INTEGER, "
    "decision_reason TEXT, "
    "deployed_version INTEGER);"
    "CREATE INDEX IF NOT EXISTS promotions_status ON promotions(status, id)";

// The order must match PROMOTION_COLUMNS and the positions 0 to 14 in from_row, since wrong_type
// looks up the name by position. The bundle column is absent because these rows do not carry it.
constexpr std::array<std::string_view, 15> kColumnNames = {
    "id",      "received_at_ms", "status",     "source_name",   "source_env",      "source_version",
    "hash",    "sent_by",        "message",    "nodes",         "edges",           "decided_by",
    "decided_at_ms", "decision_reason", "deployed_version"};

Error wrong_type(const db::Statement& row, int column) {
    return Error(db::column_type_error(row.type(column), column, kColumnNames[static_cast<std::size_t>(column)]));
}

Result<std::int64_t> int_at(const db::Statement& row, int column) {
    // SQLite can hold a value of another type than the column declares. Checking first turns such
    // a value into an error that names the column, instead of a silent conversion.
    if (row.type(column) != db::ColumnType::integer) return fail(wrong_type(row, column));
    return row.int64(column);
}

Result<std::uint64_t> count_at(const db::Statement& row, int column) {
    auto value = int_at(row, column);
    if (!value) return fail(std::move(value.error()));
    // A negative count reads as 0, because a plain cast would turn -1 into the largest unsigned
    // number.
    return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

Result<std::string> text_at(const db::Statement& row, int column) {
    if (row.type(column) != db::ColumnType::text) return fail(wrong_type(row, column));
    return row.text(column);
}

Result<std::optional<std::string>> opt_text_at(const db::Statement& row, int column) {
    // NULL means no value here. A value of the wrong type is still an error and does not pass for
    // an absent one.
    if (row.is_null(column)) return std::optional<std::string>();
    auto text = text_at(row, column);
    if (!text) return fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> opt_int_at(const db::Statement& row, int column) {
    if (row.is_null(column)) return std::optional<std::int64_t>();
    auto value = int_at(row, column);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

// `rest` becomes part of the SQL as it stands, so it takes fixed text with numbered parameters,
// and the values go in through bind.
std::string select_rows(std::string_view rest) {
    return fmt::format("SELECT {} FROM promotions {}", PROMOTION_COLUMNS, rest);
}

std::int64_t now_ms() { return core::Instant::now().unix_millis(); }

// The length of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // 0xF5 and above also get here. They start no valid sequence and count as single bytes.
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    // 0xC0 and 0xC1 fall through to 1 together with the continuation bytes, since valid UTF-8 does
    // not use them as lead bytes.
    if (lead >= 0xC2) return 2;
    return 1;
}

}  // namespace

// Returns from the calling function on an error, so it fits only where a Result is returned. The
// loop that runs once makes it a single statement, and value_ stays local to each use.
#define KELM_TRY_ASSIGN(target, expr)                       \
    do {                                                    \
        auto value_ = (expr);                               \
        if (!value_) return fail(std::move(value_.error())); \
        target = std::move(*value_);                        \
    } while (false)

// Reads by position, so a change to the selected columns has to be made here and in kColumnNames
// as well. The first column with a wrong type ends the reading, and no half-filled row is
// returned.
Result<PromotionRow> PromotionRow::from_row(const db::Statement& row) {
    PromotionRow out;
    KELM_TRY_ASSIGN(out.id, int_at(row, 0));
    KELM_TRY_ASSIGN(out.received_at_ms, int_at(row, 1));
    KELM_TRY_ASSIGN(out.status, text_at(row, 2));
    KELM_TRY_ASSIGN(out.source_name, text_at(row, 3));
    KELM_TRY_ASSIGN(out.source_env, text_at(row, 4));
    KELM_TRY_ASSIGN(out.source_version, count_at(row, 5));
    KELM_TRY_ASSIGN(out.hash, text_at(row, 6));
    KELM_TRY_ASSIGN(out.sent_by, text_at(row, 7));
    KELM_TRY_ASSIGN(out.message, opt_text_at(row, 8));
    KELM_TRY_ASSIGN(out.nodes, count_at(row, 9));
    KELM_TRY_ASSIGN(out.edges, count_at(row, 10));
    KELM_TRY_ASSIGN(out.decided_by, opt_text_at(row, 11));
    KELM_TRY_ASSIGN(out.decided_at_ms, opt_int_at(row, 12));
    KELM_TRY_ASSIGN(out.decision_reason, opt_text_at(row, 13));
    // Goes through a signed value, because SQLite integers are signed while the field is not. NULL
    // leaves the field empty, and a negative number becomes 0 as in count_at.
    std::optional<std::int64_t> deployed;
    KELM_TRY_ASSIGN(deployed, opt_int_at(row, 14));
    if (deployed) out.deployed_version = *deployed < 0 ? 0 : static_cast<std::uint64_t>(*deployed);
    return out;
}

#undef KELM_TRY_ASSIGN

Result<PromotionStore> PromotionStore::open(std::shared_ptr<db::Connection> connection) {
    if (!connection) return fail("no version database");
    auto db = connection->lock();
    if (!db) return fail(std::move(db.error()));
    // Creates the promotions table alone. deployed_version_of also reads flow_versions, which has
    // to be there by the time it is called.
    if (auto r = db->exec(kSchema); !r) return fail(std::move(r.error()));
    return PromotionStore(std::move(connection));
}

Result<std::optional<PromotionRow>> PromotionStore::get(std::int64_t id) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto stmt = db->prepare(select_rows("WHERE id = ?1"));
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    // An unknown id is a success with an empty result, so callers have to tell it apart from an
    // error.
    if (!*more) return std::optional<PromotionRow>();
    auto row = PromotionRow::from_row(*stmt);
    if (!row) return fail(std::move(row.error()));
    return std::optional<PromotionRow>(std::move(*row));
}

std::expected<std::optional<Bundle>, BundleReadError> PromotionStore::bundle(std::int64_t id) {
    // The text is copied out so that the block below can end and release the connection before the
    // parsing, which may take long for a large bundle and needs no database.
    std::string text;
    {
        auto db = connection_->lock();
        if (!db) return std::unexpected(BundleReadError{.message = db.error().chain()});
        auto stmt = db->prepare("SELECT bundle FROM promotions WHERE id = ?1");
        if (!stmt) return std::unexpected(BundleReadError{.message = stmt.error().chain()});
        stmt->bind(1, id);
        auto more = stmt->step();
        if (!more) return std::unexpected(BundleReadError{.message = more.error().chain()});
        if (!*more) return std::optional<Bundle>();
        text = stmt->text(0);
    }
    auto read = read_bundle_text(text);
    if (!read) {
        // The unreadable mark is set only here, where the row exists but its text does not parse.
        // Database failures above leave it at its default, so a caller can tell a bad bundle from
        // a failed query.
        return std::unexpected(
            BundleReadError{.unreadable = true, .message = "stored bundle unreadable: " + read.error().chain()});
    }
    return std::optional<Bundle>(std::move(*read));
}

Result<bool> PromotionStore::decide(std::int64_t id, std::string_view status, std::string_view decided_by,
                                    const std::optional<std::string>& decision_reason,
                                    std::optional<std::int64_t> deployed_version) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // The condition on 'pending' lets the first decision win. If two callers decide on the same
    // id, the second matches no row, gets false and leaves the first decision's status, name and
    // time as they are.
    auto stmt = db->prepare(
        "UPDATE promotions SET status = ?2, decided_by = ?3, decided_at_ms = ?4, decision_reason = ?5, "
        "deployed_version = ?6 WHERE id = ?1 AND status = 'pending'");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, id).bind(2, status).bind(3, decided_by).bind(4, now_ms()).bind(5, decision_reason);
    stmt->bind(6, deployed_version);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    // Read under the same lock as the update, so no other user of the connection can change the
    // count in between. False stands for an unknown id as well as for one already decided.
    return db->changes() > 0;
}

Result<std::vector<PromotionRow>> PromotionStore::list(const std::optional<std::string>& status, std::int64_t limit) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // One query serves both uses: with no status ?1 is NULL and every row matches, otherwise the
    // status must be equal. Descending ids put the newest first, so the limit cuts off the oldest.
    auto stmt = db->prepare(select_rows("WHERE (?1 IS NULL OR status = ?1) ORDER BY id DESC LIMIT ?2"));
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, status).bind(2, limit);
    return collect_rows(*stmt);
}

Result<std::optional<std::uint64_t>> PromotionStore::deployed_version_of(std::int64_t id) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    // Asks the version table and not the deployed_version column, so it finds a version even if no
    // decision was recorded. When several versions name the promotion, the lowest number is
    // returned.
    auto stmt = db->prepare("SELECT number FROM flow_versions WHERE promotion_id = ?1 ORDER BY number LIMIT 1");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, id);
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<std::uint64_t>();
    const std::int64_t number = stmt->int64(0);
    return std::optional<std::uint64_t>(number < 0 ? 0 : static_cast<std::uint64_t>(number));
}

// Looks for a duplicate, inserts and prunes in one transaction. An error on the way returns before
// the commit, so a failed prune also undoes the insert, and the caller gets an id only for a row
// that is stored.
Result<PromotionStore::Filed> PromotionStore::file_pending(const NewPromotion& promotion) {
    auto db = connection_->lock();
    if (!db) return fail(std::move(db.error()));
    auto tx = db->begin();
    if (!tx) return fail(std::move(tx.error()));
    auto pending = find_pending(*db, promotion.source_name, promotion.hash);
    if (!pending) return fail(std::move(pending.error()));
    // Dropping the transaction rolls it back.
    if (*pending) return Filed{.id = **pending, .duplicate = true};
    auto id = insert_pending(*db, promotion);
    if (!id) return fail(std::move(id.error()));
    if (auto r = prune(*db, promotion.received_at_ms); !r) return fail(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    return Filed{.id = *id};
}

Result<std::optional<std::int64_t>> PromotionStore::find_pending(const db::Lock& db, std::string_view source_name,
                                                                 std::string_view hash) {
    // Source name and hash alone decide what a duplicate is, so a second sending with another
    // message or sender still gets the first id. Decided rows do not count, and the same content
    // can be filed again after a rejection.
    auto stmt = db.prepare("SELECT id FROM promotions WHERE status = 'pending' AND source_name = ?1 AND hash = ?2");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, source_name).bind(2, hash);
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt->int64(0));
}

Result<std::int64_t> PromotionStore::insert_pending(const db::Lock& db, const NewPromotion& p) {
    // The decision columns and deployed_version are not listed and start as NULL, until decide()
    // fills them in.
    auto stmt = db.prepare(
        "INSERT INTO promotions (received_at_ms, status, source_name, source_env, source_version, hash, sent_by, "
        "message, nodes, edges, bundle) VALUES (?1, 'pending', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, p.received_at_ms).bind(2, p.source_name).bind(3, p.source_env);
    stmt->bind(4, static_cast<std::int64_t>(p.source_version)).bind(5, p.hash).bind(6, p.sent_by);
    stmt->bind(7, p.message).bind(8, static_cast<std::int64_t>(p.nodes));
    stmt->bind(9, static_cast<std::int64_t>(p.edges)).bind_view(10, p.bundle);
    if (auto r = stmt->run(); !r) return fail(std::move(r.error()));
    // For an INTEGER PRIMARY KEY the rowid is the id itself. The held lock keeps another insert on
    // this connection from coming between the run and this call.
    return db.last_insert_rowid();
}

// `now` is the arrival time of the promotion being filed, not a fresh look at the clock.
Result<void> PromotionStore::prune(const db::Lock& db, std::int64_t now) {
    // A row goes only when it is decided, was decided before the cutoff and is not among the
    // newest ?2 ids. Those newest ids include pending rows: with ?2 at 3 and ids 1 to 5, rows 3, 4
    // and 5 stay whatever their age. A row without a decision time also stays, because a
    // comparison with NULL does not hold.
    auto stmt = db.prepare(
        "DELETE FROM promotions WHERE status <> 'pending' AND decided_at_ms < ?1 "
        "AND id NOT IN (SELECT id FROM promotions ORDER BY id DESC LIMIT ?2)");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, now - kRetentionMs).bind(2, kKeepRows);
    return stmt->run();
}

Result<std::vector<PromotionRow>> PromotionStore::collect_rows(db::Statement& statement) {
    std::vector<PromotionRow> rows;
    while (true) {
        auto more = statement.step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return rows;
        auto row = PromotionRow::from_row(statement);
        // One row that cannot be read fails the whole list, so a caller does not take a shortened
        // list for a full one.
        if (!row) return fail(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
}

std::string promotion_inbox_error(const Error& error) { return "promotion inbox: " + error.chain(); }

// Drops control characters and keeps at most 80 of the others. The limit counts characters and not
// bytes, so a label of four-byte characters can be 320 bytes long, and the cut does not fall
// inside a character. For example, "a", a line end and "b" become "ab".
std::string clean_label(std::string_view text) {
    constexpr std::size_t kMaxChars = 80;
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < kMaxChars;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A sequence cut short by the end of the text is taken only as far as the bytes go, which
        // keeps the index within the text.
        std::size_t length = std::min(sequence_length(lead), text.size() - i);
        const bool c0 = lead < 0x20 || lead == 0x7F;
        // The control characters U+0080 to U+009F are written as 0xC2 followed by 0x80 to 0x9F.
        // The next one, 0xC2 0xA0, is a no-break space and is kept.
        const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (!c0 && !c1) {
            out.append(text.substr(i, length));
            ++kept;
        }
        // Dropped characters are stepped over too, but they do not use up the limit.
        i += length;
    }
    return out;
}

std::string promotion_time_text(std::int64_t unix_ms) {
    const auto instant = core::Instant::from_unix_millis(unix_ms);
    const std::int64_t seconds = instant.seconds;
    // Division rounds toward zero, so a time before 1970 inside a day needs one day less. At -1
    // second the quotient is 0 and the remainder -1, which gives day -1, 1969-12-31. At -86400 the
    // remainder is 0 and the quotient -1 is already right.
    const std::int64_t days = seconds / 86'400 - (seconds % 86'400 < 0 ? 1 : 0);
    const core::CivilDate date = core::civil_from_days(days);
    // RFC 3339 has room for four year digits, so a time outside the years 0 to 9999 gives an empty
    // text, which callers have to expect.
    if (date.year < 0 || date.year > 9999) return {};
    return core::format_rfc3339_seconds(instant);
}

}  // namespace kelm::release::promotion
