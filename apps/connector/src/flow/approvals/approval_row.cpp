/*
 * Turns one selected approvals row into an ApprovalRow, reading strictly by column position. The
 * types of all columns are checked before any value is taken, and a mismatch fails the row. The
 * two JSON columns are opened only on request, and trouble with them leaves the field empty
 * instead of failing the read. Display values such as time texts and waiting hours are derived
 * here from the stored milliseconds.
 */
#include "flow/approvals/approval_row.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "secrets/sealed.hpp"

namespace kelm::pipeline::approvals {
namespace {

// The order must match kApprovalColumns, the positions in integer_column and the indexes in
// approval_from_row; a new column has to be added in all four. The names themselves serve only the
// type check.
constexpr std::array<std::string_view, 30> kRowColumnNames = {"id",
                                                              "node_id",
                                                              "label",
                                                              "pipeline",
                                                              "source",
                                                              "machine_id",
                                                              "frame_ts",
                                                              "value_json",
                                                              "origin_json",
                                                              "title",
                                                              "summary",
                                                              "amount_micro",
                                                              "role",
                                                              "users_json",
                                                              "status",
                                                              "created_ms",
                                                              "expires_ms",
                                                              "escalate_ms",
                                                              "escalated_ms",
                                                              "decided_ms",
                                                              "decided_by",
                                                              "decided_role",
                                                              "comment",
                                                              "resume",
                                                              "resume_attempts",
                                                              "resume_error",
                                                              "resumed_ms",
                                                              "parked_invocation",
                                                              "resume_invocation",
                                                              "currency"};

// Integer columns; every other column is text.
bool integer_column(int i) {
    // By position: 0 is the id, 11 the amount, 15 to 19 the times from created_ms to decided_ms,
    // 24 the attempt count, 26 resumed_ms, and 27 and 28 the two invocations.
    return i == 0 || i == 11 || (i >= 15 && i <= 19) || i == 24 || i == 26 || i == 27 || i == 28;
}

// SQLite can store a value of another type than the column declares, so the check is made for each
// row. It stops at the first mismatch.
Result<void> check_types(const db::Statement& row) {
    for (int i = 0; i < static_cast<int>(kRowColumnNames.size()); ++i) {
        const auto type = integer_column(i) ? db::ColumnType::integer : db::ColumnType::text;
        const auto name = kRowColumnNames[static_cast<std::size_t>(i)];
        if (auto ok = db::expect_column(row, i, type, name, true); !ok) return ok;
    }
    return {};
}

// Text that is not a JSON array gives an empty list. One entry that is not a string drops the
// whole list: ["ann", 3] gives no users, not just "ann".
std::vector<std::string> users_from(const std::string& text) {
    const auto parsed = core::parse_json_text(text);
    std::vector<std::string> users;
    if (!parsed || !parsed->is_array()) return users;
    for (const auto& u : *parsed) {
        if (!u.is_string()) return {};
        users.push_back(u.get<std::string>());
    }
    return users;
}

// Keeps a missing time missing, so that NULL does not show up as a date in 1970.
std::optional<std::string> time_or_none(const std::optional<std::int64_t>& ms) {
    if (!ms) return std::nullopt;
    return approval_time_text(*ms);
}

}  // namespace

std::optional<nlohmann::json> read_sealed_json_column(const db::Statement& row, int column, std::string_view label,
                                                      const secrets::MasterKey* key) {
    auto stored = row.opt_text(column);
    if (!stored) return std::nullopt;
    // The labels passed in are the ones park seals with, one per column, so a label must be
    // changed in both places or not at all.
    auto opened = secrets::open_sealed_text(key, label, std::move(*stored));
    if (!opened) {
        core::module_logger("kelm_loom::finance::approvals")
            ->error("approvals column {}: {}", label, opened.error().message());
        return std::nullopt;
    }
    // The store's own text: read past the bound meant for outside input, so
    // that a record parked from a deeper source (XML) can still be resumed.
    auto parsed = core::parse_stored_json_text(*opened);
    // Unlike a failure to open, text that does not parse is dropped without a log line.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Result<ApprovalRow> approval_from_row(const db::Statement& row, const secrets::MasterKey* key, bool with_payload,
                                      std::int64_t now_ms) {
    // Comes first because the reads below take each column's type for granted and have no error
    // path of their own.
    if (auto checked = check_types(row); !checked) return std::unexpected(std::move(checked.error()));
    ApprovalRow r;
    r.id = row.int64(0);
    r.node = row.text(1);
    r.label = row.text(2);
    r.pipeline = row.text(3);
    r.source = row.text(4);
    r.machine_id = row.text(5);
    r.frame_ts = row.text(6);
    // Without the payload both fields stay empty, which looks the same as a payload that could not
    // be opened. Callers that need the record must ask for it.
    if (with_payload) {
        r.value = read_sealed_json_column(row, 7, "approvals.value", key);
        r.origin = read_sealed_json_column(row, 8, "approvals.origin", key);
    }
    r.title = row.text(9);
    r.summary = row.text(10);
    // The amount is stored in millionths: 12500000 becomes 12.5. The integer is kept beside it
    // because a double cannot hold every such value exactly.
    if (const auto micro = row.opt_int64(11)) {
        r.amount = static_cast<double>(*micro) / 1'000'000.0;
        r.amount_micro = *micro;
    }
    r.role = row.text(12);
    r.users = users_from(row.text(13));
    r.status = row.text(14);
    r.created_ms = row.int64(15);
    r.created_at = approval_time_text(r.created_ms);
    // Kept as a number besides the text, since the sweep computes the original timeout from it.
    // The escalation times below are needed only as text.
    r.expires_ms = row.opt_int64(16);
    r.expires_at = time_or_none(r.expires_ms);
    r.escalate_at = time_or_none(row.opt_int64(17));
    r.escalated_at = time_or_none(row.opt_int64(18));
    r.decided_ms = row.opt_int64(19);
    r.decided_at = time_or_none(r.decided_ms);
    r.decided_by = row.opt_text(20);
    r.decided_role = row.opt_text(21);
    r.comment = row.opt_text(22);
    r.resume = row.text(23);
    r.resume_attempts = row.int64(24);
    r.resume_error = row.opt_text(25);
    r.resumed_at = time_or_none(row.opt_int64(26));
    r.parked_invocation = row.opt_int64(27);
    r.resume_invocation = row.opt_int64(28);
    r.currency = row.opt_text(29);
    // For a decided approval the waiting time ends at the decision, so now_ms matters only while
    // it is undecided. Passing it in lets a whole page be measured against one moment.
    r.waiting_hours = waiting_hours(r.created_ms, r.decided_ms, now_ms);
    return r;
}

}  // namespace kelm::pipeline::approvals
