// The write side of the cases: the upsert a stored report runs, the one
// writer of the case history, and the length rule of free text.
#include "flow/reconcile_store/case_store.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "flow/reconcile_store/store_rows.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

// These four columns are the identity of a case: the same key under another kind or day is another
// case. The upsert reads the result by position, 0 to 3, so the order of the selected columns must
// stay.
constexpr std::string_view kFindCase =
    "SELECT id, status, resolution, last_report_id FROM recon_cases WHERE name = ?1 AND day = ?2 AND kind = ?3 AND "
    "key = ?4";
// Strictly greater, so the stored row of the report being worked on does not count as newer than
// itself. With reports 2 and 3 stored for one day, report 2 gets 1 and report 3 gets 0.
constexpr std::string_view kNewerReport =
    "SELECT EXISTS (SELECT 1 FROM reconcile_reports WHERE name = ?1 AND day = ?2 AND id > ?3)";
// ?9 fills both report ids and ?11 both times: a new case was first and last seen by the same
// report.
constexpr std::string_view kInsertCase =
    "INSERT INTO recon_cases (name, day, kind, key, status, left_micro, right_micro, diff_micro, amount_micro, "
    "report_id, last_report_id, sides_json, seen, created_ms, updated_ms) VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?6, "
    "?7, ?8, ?9, ?9, ?10, 1, ?11, ?11)";
// report_id is not in the list, so a case keeps the report that opened it. Status is not touched
// either; reopening is a statement of its own. The text '[]' stands for "no sides given" and keeps
// the stored ones, so it must match what case_sides_json writes for an empty list.
constexpr std::string_view kRefreshCase =
    "UPDATE recon_cases SET left_micro = ?2, right_micro = ?3, diff_micro = ?4, amount_micro = ?5, "
    "last_report_id = ?6, sides_json = CASE WHEN ?7 = '[]' THEN sides_json ELSE ?7 END, seen = seen + 1, "
    "updated_ms = ?8 WHERE id = ?1";
// Drops every trace of the resolution. updated_ms is missing here because the refresh that runs
// just before has set it.
constexpr std::string_view kReopenCase =
    "UPDATE recon_cases SET status = 'open', resolution = NULL, resolved_ms = NULL, resolved_by = NULL WHERE id = ?1";
// Resolved and ignored cases are left out, so clearing can never overwrite a decision already
// taken on them.
constexpr std::string_view kCaseKeyRows =
    "SELECT id, kind, key FROM recon_cases WHERE name = ?1 AND day = ?2 AND status IN ('open','investigating')";
// The resolution 'matched' is one of the two that the upsert reopens, so a cleared case comes back
// when its exception is listed again.
constexpr std::string_view kClearCase =
    "UPDATE recon_cases SET status = 'resolved', resolution = 'matched', resolved_ms = ?2, resolved_by = 'system', "
    "updated_ms = ?2 WHERE id = ?1";
constexpr std::string_view kInsertEvent =
    "INSERT INTO recon_case_events (case_id, at_ms, actor, action, detail) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::size_t kMaxTextChars = 2000;

// An absent amount stays absent and is stored as NULL, which keeps it apart from a real zero.
std::optional<std::int64_t> micro_of(const std::optional<double>& units) {
    if (!units) return std::nullopt;
    return reconcile::units_to_micro(*units);
}

// Negating the smallest int64 would overflow, which is undefined, so that one value becomes the
// largest int64. Any other value keeps its size: -12500000 gives 12500000.
std::int64_t magnitude(std::int64_t micro) {
    return micro == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                             : (micro < 0 ? -micro : micro);
}

// The compact array of the sides, keys in the order ledger, side, label.
std::string case_sides_json(const std::vector<reconcile::CaseSide>& sides) {
    // ordered_json keeps the order of insertion, where plain json would sort the keys by name.
    // Starting from an explicit array makes an empty list dump as "[]" and not "null".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sides) list.push_back({{"ledger", s.ledger}, {"side", s.side}, {"label", s.label}});
    // With the replace handler, invalid UTF-8 in a label becomes the replacement character; the
    // default handler would throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins kind and key for the set of listed exceptions. The NUL between them keeps pairs such as
// "a" with "bc" and "ab" with "c" from becoming the same string.
std::string case_pair_key(std::string_view kind, std::string_view key) {
    std::string out(kind);
    out += '\0';
    out += key;
    return out;
}

struct CaseKeyRow {
    std::int64_t id = 0;
    std::string kind;
    std::string key;
};

// The open and investigating cases of one name and day, read whole before
// any of them changes.
Result<std::vector<CaseKeyRow>> case_key_rows(const db::Lock& db, std::string_view name, std::string_view day) {
    auto rows = db.cached(kCaseKeyRows);
    if (!rows) return fail(std::move(rows.error()));
    (*rows)->bind(1, name).bind(2, day);
    std::vector<CaseKeyRow> out;
    // step answers an error, true for a row or false at the end. An error fails the whole read, so
    // a partial list is never taken for the full one.
    for (;;) {
        auto row = (*rows)->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // The types are checked before the columns are read, so a row with an unexpected type
        // stops the upsert instead of being converted.
        if (auto ok = expect_column(**rows, 0, db::ColumnType::integer, "id"); !ok) return fail(std::move(ok.error()));
        if (auto ok = expect_column(**rows, 1, db::ColumnType::text, "kind"); !ok) return fail(std::move(ok.error()));
        if (auto ok = expect_column(**rows, 2, db::ColumnType::text, "key"); !ok) return fail(std::move(ok.error()));
        out.push_back(CaseKeyRow{(*rows)->int64(0), (*rows)->text(1), (*rows)->text(2)});
    }
    return out;
}

std::int64_t system_now_ms() {
    return core::Instant::now().unix_millis();
}

}  // namespace

// The store is kept as a plain pointer and must outlive this object. An empty clock means the
// system time; tests pass a fixed one.
CaseStore::CaseStore(ReconcileStore& store, Clock now_ms)
    : store_(&store), now_ms_(now_ms ? std::move(now_ms) : Clock(&system_now_ms)) {}

// Works in two passes inside one transaction: first every listed exception creates, refreshes or
// reopens its case, then the active cases that were not listed are cleared. Each return before the
// commit leaves the stored cases and events as they were.
Result<CaseUpsertCounts> CaseStore::upsert_from_report(const reconcile::ReconcileReport& report,
                                                       const std::vector<reconcile::CaseSide>& sides, bool auto_clear) {
    // Checked before the lock is taken, as the id is written into the cases and compared with the
    // ids of other reports.
    if (report.id < 1) return fail("only a stored report opens cases");
    const std::string sides_json = case_sides_json(sides);

    // The lock is held to the end of the method. tx is declared after it and so is destroyed
    // first, which ends an uncommitted transaction while the lock is still held.
    auto held = store_->lock_ignoring_poison();
    const auto& db = held.db();
    auto tx = db.begin();
    if (!tx) {
        Error e("case transaction");
        e.caused_by(tx.error().chain());
        return fail(std::move(e));
    }
    // A report of the same name and day stored after this one already said
    // what stands: an older one opened again clears and reopens nothing, and
    // refreshes only open cases no newer report touched.
    bool newer_report = false;
    {
        auto newer = db.cached(kNewerReport);
        if (!newer) return fail(std::move(newer.error()));
        (*newer)->bind(1, report.name).bind(2, report.day).bind(3, report.id);
        auto row = (*newer)->step();
        if (!row) return fail(std::move(row.error()));
        newer_report = *row && (*newer)->int64(0) != 0;
    }
    // Read once, so all cases touched by this report carry the same time.
    const std::int64_t now = now_ms_();
    CaseUpsertCounts counts;
    std::unordered_set<std::string> listed;
    listed.reserve(report.exceptions.size());

    // Taken in list order, and each step sees the writes of the one before. An exception listed
    // twice therefore creates its case the first time and refreshes it the second.
    for (const auto& e : report.exceptions) {
        const std::string_view kind = reconcile::exception_kind_word(e.kind);
        // Must come before any continue below, or a case just created would be missing from the
        // set and cleared in the second pass.
        listed.insert(case_pair_key(kind, e.key));
        const auto left = micro_of(e.left_amount);
        const auto right = micro_of(e.right_amount);
        const auto diff = micro_of(e.difference);
        // The amount at stake is the first present of difference, left and right, without its
        // sign. With left 300, right 250 and difference -50 it is 50000000 micro; with all three
        // absent it is 0.
        const std::int64_t amount = diff ? magnitude(*diff) : left ? magnitude(*left) : right ? magnitude(*right) : 0;

        std::optional<std::int64_t> found_id;
        std::string found_status;
        std::optional<std::string> found_resolution;
        std::optional<std::int64_t> found_last_report;
        {
            auto find = db.cached(kFindCase);
            if (!find) return fail(std::move(find.error()));
            (*find)->bind(1, report.name).bind(2, report.day).bind(3, kind).bind(4, e.key);
            auto row = (*find)->step();
            if (!row) return fail(std::move(row.error()));
            if (*row) {
                found_id = (*find)->int64(0);
                found_status = (*find)->text(1);
                found_resolution = (*find)->opt_text(2);
                found_last_report = (*find)->opt_int64(3);
            }
        }
        if (!found_id) {
            auto insert = db.cached(kInsertCase);
            if (!insert) return fail(std::move(insert.error()));
            (*insert)->bind(1, report.name).bind(2, report.day).bind(3, kind).bind(4, e.key);
            (*insert)->bind(5, left).bind(6, right).bind(7, diff).bind(8, amount).bind(9, report.id);
            (*insert)->bind(10, sides_json).bind(11, now);
            if (auto ran = (*insert)->run(); !ran) return fail(std::move(ran.error()));
            // Must be read before the event is inserted, since that insert sets a new last rowid
            // on the same connection.
            const std::int64_t id = db.last_insert_rowid();
            // The history shows the amount in units, not micro: 12500000 is written as 12.5.
            const nlohmann::json detail{
                {"amount", static_cast<double>(amount) / 1e6}, {"kind", kind}, {"report_id", report.id}};
            if (auto ok = insert_case_event(db, id, "system", "created", detail); !ok)
                return fail(std::move(ok.error()));
            ++counts.created;
            continue;
        }
        // What a newer report left stands: the amounts it refreshed, and a
        // case resolved since (the clearing names no report).
        if (newer_report && (found_status == "resolved" || (found_last_report && *found_last_report > report.id)))
            continue;
        {
            auto refresh = db.cached(kRefreshCase);
            if (!refresh) return fail(std::move(refresh.error()));
            (*refresh)->bind(1, *found_id).bind(2, left).bind(3, right).bind(4, diff).bind(5, amount);
            (*refresh)->bind(6, report.id).bind(7, sides_json).bind(8, now);
            if (auto ran = (*refresh)->run(); !ran) return fail(std::move(ran.error()));
        }
        // found_status and found_resolution were read before the refresh, which changes neither.
        // Any other resolution, such as 'written_off', stands: that case got new amounts and a
        // higher seen, but stays resolved and counts as refreshed.
        if (found_status == "resolved" && (found_resolution == "corrected" || found_resolution == "matched")) {
            auto reopen = db.cached(kReopenCase);
            if (!reopen) return fail(std::move(reopen.error()));
            (*reopen)->bind(1, *found_id);
            if (auto ran = (*reopen)->run(); !ran) return fail(std::move(ran.error()));
            const nlohmann::json detail{
                {"report_id", report.id}, {"was", *found_resolution}, {"why", "the exception is listed again"}};
            if (auto ok = insert_case_event(db, *found_id, "system", "reopened", detail); !ok)
                return fail(std::move(ok.error()));
            // A reopened case was refreshed too, but counts only here, so the counters do not
            // overlap for one exception.
            ++counts.reopened;
        } else {
            ++counts.refreshed;
        }
    }

    // A truncated list proves nothing about what is missing from it, and a newer report has the
    // last word on the day, so either one rules out clearing.
    if (auto_clear && !report.truncated && !newer_report) {
        // Cases created above are among these rows as well; the set of listed pairs is what spares
        // them.
        auto candidates = case_key_rows(db, report.name, report.day);
        if (!candidates) return fail(std::move(candidates.error()));
        for (const auto& c : *candidates) {
            if (listed.contains(case_pair_key(c.kind, c.key))) continue;
            auto clear = db.cached(kClearCase);
            if (!clear) return fail(std::move(clear.error()));
            (*clear)->bind(1, c.id).bind(2, now);
            if (auto ran = (*clear)->run(); !ran) return fail(std::move(ran.error()));
            const nlohmann::json detail{{"report_id", report.id}, {"why", "no longer listed by a complete re-run"}};
            if (auto ok = insert_case_event(db, c.id, "system", "auto_cleared", detail); !ok)
                return fail(std::move(ok.error()));
            ++counts.cleared;
        }
    }
    // The counts are handed out only once the commit has succeeded.
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return counts;
}

Result<void> insert_case_event(const db::Lock& db, std::int64_t case_id, std::string_view actor,
                               std::string_view action, const nlohmann::json& detail) {
    // The time comes from the system clock, not from the clock given to CaseStore.
    auto insert = db.cached(kInsertEvent);
    if (!insert) return fail(std::move(insert.error()));
    (*insert)->bind(1, case_id).bind(2, core::Instant::now().unix_millis()).bind(3, actor).bind(4, action);
    (*insert)->bind(5, detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return (*insert)->run();
}

Result<std::optional<std::string>> check_max_len(std::string_view field, const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode(*value);
    if (trimmed.empty()) return std::nullopt;
    std::size_t chars = 0;
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. In C3 A9
    // the first byte counts and the second does not, which makes one character.
    for (const char c : trimmed)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    // Measured after trimming, so surrounding blanks do not use up the limit. Exactly 2000
    // characters pass.
    if (chars > kMaxTextChars) return fail(fmt::format("{} is longer than {} characters", field, kMaxTextChars));
    return std::string(trimmed);
}

}  // namespace kelm::pipeline::reconcile_store
