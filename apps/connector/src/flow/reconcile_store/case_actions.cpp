// What people do to a case after a report opened it: assign, comment, move
// through the statuses and link. Every caller (routes, bulk, MCP, apps)
// comes through `CaseStore::act`, so the checks and messages are one set.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/reconcile_store/case_store.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

using namespace case_action;

// Counted in characters by `scalar_count`, not in bytes, and checked after the general text limit.
// So 121 letters report this limit, while 2001 letters report the general one of 2000.
constexpr std::size_t kMaxAssigneeChars = 120;

// Starts with a space because `read_case` puts it straight after the column list.
constexpr std::string_view kReadCase = " FROM recon_cases WHERE id = ?1";
constexpr std::string_view kSetAssignee = "UPDATE recon_cases SET assignee = ?2 WHERE id = ?1";
constexpr std::string_view kInsertComment =
    "INSERT INTO recon_case_comments (case_id, at_ms, actor, body) VALUES (?1, ?2, ?3, ?4)";
// A null ?3 keeps the stored reference, so resolving as matched after an earlier correction does
// not lose "JE-1".
constexpr std::string_view kResolve =
    "UPDATE recon_cases SET status = 'resolved', resolution = ?2, reference = COALESCE(?3, reference), "
    "resolved_ms = ?4, resolved_by = ?5 WHERE id = ?1";
// The stored assignee wins here, the reverse of the reference rule above: the actor takes the case
// only when nobody has it.
constexpr std::string_view kInvestigate =
    "UPDATE recon_cases SET status = 'investigating', assignee = COALESCE(assignee, ?2) WHERE id = ?1";
// Clears the resolution because a resolved case may go straight to ignored. The resolved columns
// then tell who ignored it and when.
constexpr std::string_view kIgnore =
    "UPDATE recon_cases SET status = 'ignored', resolution = NULL, resolved_ms = ?2, resolved_by = ?3 WHERE id = ?1";
// Leaves the assignee and the reference as they are; only the fields of the closing are cleared.
constexpr std::string_view kReopen =
    "UPDATE recon_cases SET status = 'open', resolution = NULL, resolved_ms = NULL, resolved_by = NULL WHERE id = ?1";
// Writes both ids at once, so the caller must pass the stored value for the one that does not
// change.
constexpr std::string_view kSetLinks = "UPDATE recon_cases SET dead_letter_id = ?2, trace_id = ?3 WHERE id = ?1";
// The other updates leave `updated_ms` alone; `act` runs this one after each action, also for a
// comment, which changes no other column of the case.
constexpr std::string_view kTouch = "UPDATE recon_cases SET updated_ms = ?2 WHERE id = ?1";

// Exact and case-sensitive: "Resolved" is refused. The same four words are written out in the SQL
// above and in the message of `check_inputs`, so a new status has to be added in each place.
bool is_status(std::string_view s) {
    return s == "open" || s == "investigating" || s == "resolved" || s == "ignored";
}

bool is_resolution(std::string_view s) {
    return s == "matched" || s == "corrected" || s == "written_off";
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 counts, A9 does not, so the result is 1.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json id_or_null(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Absent and blank both become nullopt, so callers have one case of "not given" to test.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    const auto t = core::trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// An action with its inputs checked and trimmed.
struct CheckedAssign {
    // nullopt takes the assignee off the case.
    std::optional<std::string> assignee;
};
struct CheckedComment {
    std::string body;
};
// Once `check_inputs` returns it, the status is one of the four, a resolution is present exactly
// when the status is resolved, and a reference only with resolution corrected. `apply` relies on
// this and does not check again.
struct CheckedStatus {
    std::string status;
    std::optional<std::string> resolution;
    std::optional<std::string> comment;
    std::optional<std::string> reference;
};
using Checked = std::variant<CheckedAssign, CheckedComment, CheckedStatus, Link>;

// Makes the checks that need only the input, without the store. They run before the case is read,
// so a blank comment on a case that does not exist is reported as blank, not as a missing case.
std::expected<Checked, CaseError> check_inputs(const CaseAction& action) {
    // Applies the shared length limit under the given label and turns its error into an
    // invalid-input one. A blank text comes back as nullopt, which is how the empty comment and
    // the cleared assignee are recognised below.
    const auto bounded = [](std::string_view label, const std::optional<std::string>& v)
        -> std::expected<std::optional<std::string>, CaseError> {
        auto t = check_max_len(label, v);
        if (!t) return std::unexpected(CaseError::invalid(t.error().message));
        return std::move(*t);
    };
    if (const auto* a = std::get_if<Assign>(&action)) {
        auto who = bounded("assignee", a->assignee);
        if (!who) return std::unexpected(std::move(who.error()));
        // The first dereference gives the optional name, the second its text; a cleared assignee
        // skips the check.
        if (*who && scalar_count(**who) > kMaxAssigneeChars)
            return std::unexpected(
                CaseError::invalid(fmt::format("assignee is longer than {} characters", kMaxAssigneeChars)));
        return CheckedAssign{std::move(*who)};
    }
    if (const auto* c = std::get_if<Comment>(&action)) {
        auto body = bounded("the comment", c->body);
        if (!body) return std::unexpected(std::move(body.error()));
        if (!*body) return std::unexpected(CaseError::invalid("the comment is empty"));
        return CheckedComment{std::move(**body)};
    }
    if (const auto* s = std::get_if<Status>(&action)) {
        CheckedStatus out;
        out.status = std::string(core::trim_unicode(s->status));
        if (!is_status(out.status))
            return std::unexpected(CaseError::invalid("status must be one of open, investigating, resolved, ignored"));
        auto comment = bounded("the comment", s->comment);
        if (!comment) return std::unexpected(std::move(comment.error()));
        auto reference = bounded("the reference", s->reference);
        if (!reference) return std::unexpected(std::move(reference.error()));
        out.comment = std::move(*comment);
        out.reference = std::move(*reference);
        // Needs no length limit, since the only values that get through are the three words of
        // `is_resolution`.
        out.resolution = trimmed(s->resolution);
        const auto refuse = [](const char* m) { return std::unexpected(CaseError::invalid(m)); };
        if (out.status == "ignored") {
            if (!out.comment) return refuse("ignoring needs a comment (the reason)");
            if (out.resolution) return refuse("a resolution only goes with status resolved");
        } else if (out.status == "resolved") {
            if (!out.resolution) return refuse("resolving needs a resolution: matched, corrected, written_off");
            if (!is_resolution(*out.resolution))
                return refuse("resolution must be one of matched, corrected, written_off");
            // Of the three resolutions only this one demands a comment; an ignored case demands
            // one as well.
            if (*out.resolution == "written_off" && !out.comment)
                return refuse("a write-off needs a comment (the reason)");
        } else if (out.resolution) {
            return refuse("a resolution only goes with status resolved");
        }
        // An empty optional is unequal to any text, so this also refuses a reference sent with
        // open, investigating or ignored, not only with another resolution.
        if (out.reference && out.resolution != "corrected")
            return refuse("a reference (the posted correction) goes with resolution corrected");
        return out;
    }
    const auto& l = std::get<Link>(action);
    // Each id has two layers: an empty outer optional means "leave it", a set outer one with an
    // empty inner one means "clear it". Only when both outer ones are empty is there nothing to
    // do.
    if (!l.dead_letter_id && !l.trace_id)
        return std::unexpected(CaseError::invalid("nothing to link: send dead_letter_id and/or trace_id"));
    // `*id` asks whether the id was sent, `**id` whether it is not null, and `***id` is the
    // number. So 0 and -4 are refused, while null passes and clears the link.
    for (const auto* id : {&l.dead_letter_id, &l.trace_id})
        if (*id && **id && ***id < 1)
            return std::unexpected(CaseError::invalid("ids are positive numbers (null clears the link)"));
    return l;
}

CaseError store_error(const Error& e) {
    return CaseError::store(e.chain());
}

// Tells three outcomes apart: an error when the store fails, nullopt when no row has the id, else
// the case.
std::expected<std::optional<ReconCase>, CaseError> read_case(const db::Lock& db, std::int64_t id,
                                                             std::int64_t now) {
    auto query = db.prepare(fmt::format("SELECT {}{}", kCaseColumns, kReadCase));
    if (!query) return std::unexpected(store_error(query.error()));
    query->bind(1, id);
    auto row = query->step();
    if (!row) return std::unexpected(store_error(row.error()));
    if (!*row) return std::nullopt;
    auto one = case_from_row(*query, now);
    if (!one) return std::unexpected(store_error(one.error()));
    return std::move(*one);
}

// Runs one statement whose parameters `bind` sets.
template <class Bind>
std::expected<void, CaseError> write(const db::Lock& db, std::string_view sql, Bind bind) {
    auto s = db.cached(sql);
    if (!s) return std::unexpected(store_error(s.error()));
    // The parameters are bound before the run; `bind` has to set each one the statement uses.
    bind(**s);
    if (auto ran = (*s)->run(); !ran) return std::unexpected(store_error(ran.error()));
    return {};
}

struct Event {
    std::string action;
    nlohmann::json detail;
};

std::expected<std::int64_t, CaseError> add_comment(const db::Lock& db, std::int64_t id, std::int64_t now,
                                                   std::string_view actor, const std::string& body) {
    auto ok = write(db, kInsertComment, [&](db::Statement& s) { s.bind(1, id).bind(2, now).bind(3, actor).bind(4, body); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    // Must be read before the next insert on this connection: the history event that follows adds
    // a row too and would change the value.
    return db.last_insert_rowid();
}

// The action's checks against the stored case, its writes and its event.
std::expected<Event, CaseError> apply(const db::Lock& db, const ReconCase& current, const Checked& action,
                                      std::int64_t now, std::string_view actor) {
    const std::int64_t id = current.id;
    if (const auto* a = std::get_if<CheckedAssign>(&action)) {
        // Only open and investigating cases take an assignee; a closed one has to be reopened
        // first.
        if (current.status != "open" && current.status != "investigating")
            return std::unexpected(
                CaseError::invalid(fmt::format("the case is {}: reopen it before assigning", current.status)));
        // Compares the optionals, so clearing the assignee of a case that has none is refused as
        // unchanged too.
        if (a->assignee == current.assignee) return std::unexpected(CaseError::invalid("the assignee is unchanged"));
        auto ok = write(db, kSetAssignee, [&](db::Statement& s) { s.bind(1, id).bind(2, a->assignee); });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return Event{a->assignee ? "assigned" : "unassigned",
                     {{"from", text_or_null(current.assignee)}, {"to", text_or_null(a->assignee)}}};
    }
    if (const auto* c = std::get_if<CheckedComment>(&action)) {
        // No status check: closed cases take comments as well.
        auto comment_id = add_comment(db, id, now, actor, c->body);
        if (!comment_id) return std::unexpected(std::move(comment_id.error()));
        return Event{"comment", {{"comment_id", *comment_id}}};
    }
    if (const auto* s = std::get_if<CheckedStatus>(&action)) {
        if (s->status == current.status)
            return std::unexpected(CaseError::invalid(fmt::format("the case is already {}", current.status)));
        // Investigating is reached only from open. The other moves are free, so an ignored case
        // may go straight to resolved.
        if (s->status == "investigating" && current.status != "open")
            return std::unexpected(CaseError::invalid(fmt::format("a {} case is reopened first", current.status)));
        std::expected<void, CaseError> moved;
        if (s->status == "resolved") {
            moved = write(db, kResolve, [&](db::Statement& st) {
                st.bind(1, id).bind(2, s->resolution).bind(3, s->reference).bind(4, now).bind(5, actor);
            });
        } else if (s->status == "investigating") {
            moved = write(db, kInvestigate, [&](db::Statement& st) { st.bind(1, id).bind(2, actor); });
        } else if (s->status == "ignored") {
            moved = write(db, kIgnore, [&](db::Statement& st) { st.bind(1, id).bind(2, now).bind(3, actor); });
        } else {
            // Only "open" is left here, as `check_inputs` let no other word through.
            moved = write(db, kReopen, [&](db::Statement& st) { st.bind(1, id); });
        }
        if (!moved) return std::unexpected(std::move(moved.error()));
        // The comment becomes a row of its own and is also repeated in the event's detail; both
        // belong to the same transaction as the status change.
        if (s->comment) {
            auto comment_id = add_comment(db, id, now, actor, *s->comment);
            if (!comment_id) return std::unexpected(std::move(comment_id.error()));
        }
        return Event{"status",
                     {{"comment", text_or_null(s->comment)},
                      {"from", current.status},
                      {"reference", text_or_null(s->reference)},
                      {"resolution", text_or_null(s->resolution)},
                      {"to", s->status}}};
    }
    const auto& l = std::get<Link>(action);
    // An id that was not sent falls back to the stored one. With 5 and null stored, a link of only
    // trace 42 writes 5 and 42.
    const auto dead_letter = l.dead_letter_id ? *l.dead_letter_id : current.dead_letter_id;
    const auto trace = l.trace_id ? *l.trace_id : current.trace_id;
    auto ok = write(db, kSetLinks, [&](db::Statement& s) { s.bind(1, id).bind(2, dead_letter).bind(3, trace); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    // Both ids are recorded even when one stays the same, so that link gives dead letter from 5 to
    // 5 and trace from null to 42.
    return Event{"linked",
                 {{"dead_letter_id", {{"from", id_or_null(current.dead_letter_id)}, {"to", id_or_null(dead_letter)}}},
                  {"trace_id", {{"from", id_or_null(current.trace_id)}, {"to", id_or_null(trace)}}}}};
}

}  // namespace

// The order is: check the input, lock, begin, read the case, apply the action, record its event,
// stamp the case, read it again, commit. An action refused at any step leaves no row, event or
// comment behind.
std::expected<ReconCase, CaseError> CaseStore::act(std::int64_t id, const CaseAction& action,
                                                   std::string_view actor) {
    auto checked = check_inputs(action);
    if (!checked) return std::unexpected(std::move(checked.error()));

    // Declared before the transaction, so it is destroyed after it: a rollback on an early return
    // still runs under the lock.
    auto held = store_->lock_ignoring_poison();
    const auto& db = held.db();
    // Dropped without a commit on every early return: nothing stays written.
    auto tx = db.begin();
    if (!tx) return std::unexpected(store_error(tx.error()));
    // Read once, so the comment time, `resolved_ms` and `updated_ms` of one action are equal.
    const std::int64_t now = now_ms_();
    auto current = read_case(db, id, now);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(CaseError::not_found());
    auto event = apply(db, **current, *checked, now, actor);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto ok = insert_case_event(db, id, actor, event->action, event->detail); !ok)
        return std::unexpected(store_error(ok.error()));
    if (auto ok = write(db, kTouch, [&](db::Statement& s) { s.bind(1, id).bind(2, now); }); !ok)
        return std::unexpected(std::move(ok.error()));
    // Read before the commit, so a failure here undoes the action instead of reporting an error
    // for a stored change. The second read also picks up what the writes changed, such as the
    // number of comments.
    auto after = read_case(db, id, now);
    if (!after) return std::unexpected(std::move(after.error()));
    if (!*after) return std::unexpected(CaseError::not_found());
    if (auto done = tx->commit(); !done) return std::unexpected(store_error(done.error()));
    return std::move(**after);
}

}  // namespace kelm::pipeline::reconcile_store
