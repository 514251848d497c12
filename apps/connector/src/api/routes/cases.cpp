/*
 * Serves reconciliation cases over HTTP: lists, an ageing summary, one case with its history and
 * dead letters, and changes to cases singly or in bulk. Query strings and bodies are first turned
 * into a checked filter or a typed action, so a malformed filter is answered before the case store
 * is touched. Store work then runs inside a guard that turns exceptions into replies, and the
 * reply's status tells the calling step whether to go on. A bulk change sends each case through
 * the same method as a single change, so part of a batch can succeed while the rest fails.
 */
#include "api/routes/cases.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "api/routes/pipeline_dead_letters.hpp"
#include "api/routes/route_mount.hpp"
#include "core/text.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/store/case_dead_letters.hpp"
#include "iam/identity.hpp"

namespace kelm::api::routes {
namespace {

namespace rs = ::kelm::pipeline::reconcile_store;
using rs::CaseAction;
using rs::CaseError;
using rs::CaseFilter;
using rs::CaseSort;
using rs::ReconCase;

constexpr std::uint64_t kDefaultCasePage = 100;
// Two refusal texts below spell this number out, so they must change together with it.
constexpr std::size_t kMaxBulkCases = 500;

// Writes null for an absent value instead of dropping the key, so each record has the same keys.
template <class T>
nlohmann::json case_or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// "active" and "all" are missing because they stand for groups and count only as the whole
// parameter: `open,active` is refused.
bool is_case_status_word(std::string_view s) {
    return s == "open" || s == "investigating" || s == "resolved" || s == "ignored";
}

// The store on reconcile.db that start-up put in the slot, else the
// in-memory stand-in.
std::expected<std::shared_ptr<rs::ReconcileStore>, ApiReply> shared_case_store() {
    // The shared pointer handed out keeps the store alive for as long as the caller works with it.
    auto store = rs::reconcile_store_slot().get();
    if (!store) return std::unexpected(api_error(500, "case store: " + store.error().chain()));
    return std::move(*store);
}

ApiReply case_store_failure(const Error& e) {
    return api_error(500, "case store: " + e.chain());
}

// Failures the store returns as values are handled inside `work`; this catches what is thrown, so
// that a standard exception becomes a 500 reply instead of leaving the handler.
template <class F>
ApiReply case_guarded(F work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return api_error(500, e.what());
    }
}

// The short form used for suggested letters. It does no redaction itself, so the letter must be
// redacted before it comes here.
nlohmann::json letter_summary_view(const pipeline::store::DeadLetter& letter) {
    return {{"error", letter.error}, {"id", letter.id},         {"node_id", letter.node_id},
            {"source", letter.source}, {"status", letter.status}, {"ts", letter.ts}};
}

// An absent key is no error and gives an empty optional, but a key with empty text is refused.
std::expected<std::optional<double>, Refusal> case_query_float(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::optional<double>();
    const std::string& text = it->second;
    // What a standard float parser takes: a sign, digits, an exponent, and
    // the words for infinity and not-a-number; the filter refuses those.
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod would skip leading blanks and read hexadecimal, so both are ruled out beforehand: "
    // 5" and "0x10" are refused.
    const bool plain = !text.empty() && std::isspace(static_cast<unsigned char>(text[0])) == 0 &&
                       text.find_first_of("xX") == std::string::npos;
    const double v = plain ? std::strtod(begin, &end) : 0.0;
    // The parse must have used up the whole text. For "12abc" strtod stops after "12", `end` falls
    // short of the end, and the value is refused rather than cut to 12.
    if (!plain || end != begin + text.size())
        return std::unexpected(text_response(
            400, fmt::format("Failed to deserialize query string: {}: invalid float literal", key)));
    return v;
}

// Sort, limit and offset stay unset, because a bulk change picks its own order and bound.
CaseListQuery case_query_of(const CaseQueryBody& f) {
    CaseListQuery q;
    q.status = f.status;
    q.ledger = f.ledger;
    q.kind = f.kind;
    q.day = f.day;
    q.from = f.from;
    q.to = f.to;
    q.min_amount = f.min_amount;
    q.max_amount = f.max_amount;
    q.assignee = f.assignee;
    q.q = f.q;
    q.min_age_days = f.min_age_days;
    return q;
}

}  // namespace

// The record's `name` goes out under "ledger". The keys "dead_letter_id" and "key" are read back
// from this object when a single case is fetched, so renaming them breaks that lookup as well as
// the clients.
nlohmann::json case_record_to_json(const ReconCase& c) {
    nlohmann::json sides = nlohmann::json::array();
    for (const auto& s : c.sides) sides.push_back({{"label", s.label}, {"ledger", s.ledger}, {"side", s.side}});
    return {{"id", c.id},
            {"ledger", c.name},
            {"day", c.day},
            {"kind", c.kind},
            {"key", c.key},
            {"status", c.status},
            {"resolution", case_or_null(c.resolution)},
            {"assignee", case_or_null(c.assignee)},
            {"left_amount", case_or_null(c.left_amount)},
            {"right_amount", case_or_null(c.right_amount)},
            {"difference", case_or_null(c.difference)},
            {"amount", c.amount},
            {"report_id", case_or_null(c.report_id)},
            {"last_report_id", case_or_null(c.last_report_id)},
            {"dead_letter_id", case_or_null(c.dead_letter_id)},
            {"trace_id", case_or_null(c.trace_id)},
            {"sides", std::move(sides)},
            {"reference", case_or_null(c.reference)},
            {"seen", c.seen},
            {"created_at", c.created_at},
            {"updated_at", c.updated_at},
            {"resolved_at", case_or_null(c.resolved_at)},
            {"resolved_by", case_or_null(c.resolved_by)},
            {"age_days", c.age_days},
            {"comments", c.comments}};
}

// Keeps three inputs apart: an absent field gives an empty outer optional, an explicit null gives
// a set outer one holding an empty inner one, and a number fills both. The in_place form is needed
// for null, since a plain nullopt would build the empty outer optional and look like an absent
// field.
rs::case_action::LinkId case_link_id(const core::ThreeState<std::int64_t>& v) {
    if (v.absent()) return std::nullopt;
    if (v.is_null()) return rs::case_action::LinkId(std::in_place, std::nullopt);
    return rs::case_action::LinkId(std::in_place, v.value);
}

// Blank text counts as not given, so a bulk assign with an assignee of spaces carries no assignee.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The parsed day must equal the input text, so a value the reader accepts but would write
// differently is refused along with impossible dates. The value must already be trimmed, as
// surrounding spaces would fail that comparison.
std::expected<std::optional<std::string>, ApiReply> check_day_param(std::string_view name,
                                                                    const std::optional<std::string>& value) {
    if (!value) return std::optional<std::string>();
    // The reconcile API's day reader knows the calendar; only its message
    // names the parameter differently.
    if (auto day = rs::parse_day(value); !day || !*day || **day != *value)
        return std::unexpected(api_error(400, fmt::format("{} '{}' is not a date (YYYY-MM-DD)", name, *value)));
    return value;
}

// Checks run in a fixed order, status, kind, numbers, sort and then days, and the first failure is
// the reply. Text fields are trimmed on the way, and blank ones count as not given.
std::expected<CaseFilterAndSort, ApiReply> case_filter_from_query(const CaseListQuery& query) {
    CaseFilter filter;
    const auto status = routes::trimmed_or_none(query.status);
    // With no status the filter means unfinished work, open and investigating. "all" matches
    // neither branch and leaves the list empty, which puts no bound on the status.
    if (!status || *status == "active") {
        filter.status = {"open", "investigating"};
    } else if (*status != "all") {
        std::string_view rest = *status;
        for (;;) {
            // For "open, resolved" the first round takes "open" and the second " resolved",
            // trimmed before the check. Blank pieces, as after a trailing comma, are skipped.
            const auto comma = rest.find(',');
            const auto piece = core::trim_unicode(rest.substr(0, comma));
            if (!piece.empty()) {
                if (!is_case_status_word(piece))
                    return std::unexpected(api_error(
                        400,
                        fmt::format("status '{}' is not one of open, investigating, resolved, ignored, active or all",
                                    piece)));
                filter.status.emplace_back(piece);
            }
            // This must come before the prefix is removed: npos + 1 wraps to 0, nothing would be
            // cut off, and the loop would never end.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    filter.kind = routes::trimmed_or_none(query.kind);
    if (filter.kind && *filter.kind != "missing_left" && *filter.kind != "missing_right" &&
        *filter.kind != "amount_mismatch")
        return std::unexpected(api_error(
            400, fmt::format("kind '{}' is not one of missing_left, missing_right, amount_mismatch", *filter.kind)));
    for (const auto& [name, value] : {std::pair{"min_amount", &query.min_amount},
                                      std::pair{"max_amount", &query.max_amount},
                                      std::pair{"min_age_days", &query.min_age_days}}) {
        // Zero is allowed. Infinity and not-a-number can get through the float reader as words,
        // and this is where they are stopped.
        if (*value && (!std::isfinite(**value) || **value < 0))
            return std::unexpected(api_error(400, fmt::format("{} must be a non-negative number", name)));
    }
    filter.min_amount = query.min_amount;
    filter.max_amount = query.max_amount;
    filter.min_age_days = query.min_age_days;
    CaseSort sort = CaseSort::oldest;
    // "age" is a second word for "oldest", which is also the order when no sort is given.
    if (const auto word = routes::trimmed_or_none(query.sort)) {
        if (*word == "oldest" || *word == "age") {
            sort = CaseSort::oldest;
        } else if (*word == "newest") {
            sort = CaseSort::newest;
        } else if (*word == "amount") {
            sort = CaseSort::amount;
        } else if (*word == "updated") {
            sort = CaseSort::updated;
        } else if (*word == "day") {
            sort = CaseSort::day;
        } else {
            return std::unexpected(
                api_error(400, fmt::format("sort '{}' is not oldest, newest, amount, updated or day", *word)));
        }
    }
    filter.ledger = routes::trimmed_or_none(query.ledger);
    for (const auto& [name, in, out] : {std::tuple{"day", &query.day, &filter.day},
                                        std::tuple{"from", &query.from, &filter.from},
                                        std::tuple{"to", &query.to, &filter.to}}) {
        // Trimming first makes a blank day the same as no day, and the check then sees the bare
        // text.
        auto day = check_day_param(name, routes::trimmed_or_none(*in));
        if (!day) return std::unexpected(std::move(day.error()));
        *out = std::move(*day);
    }
    filter.assignee = routes::trimmed_or_none(query.assignee);
    filter.q = routes::trimmed_or_none(query.q);
    return CaseFilterAndSort{std::move(filter), sort};
}

// A change the store finds invalid is a 422 with the store's own message, unlike a bad filter,
// which is a 400. Store failures leave the switch and share the 500 at the end.
ApiReply case_error_reply(const CaseError& error) {
    switch (error.kind) {
        case CaseError::Kind::NotFound: return api_error(404, "no such case");
        case CaseError::Kind::Invalid: return api_error(422, error.message);
        case CaseError::Kind::Store: break;
    }
    return api_error(500, "case store: " + error.message);
}

// Linking is not offered in bulk. A missing comment or status is passed on as empty text rather
// than refused here.
std::expected<CaseAction, ApiReply> case_action_from_word(const BulkCaseBody& body) {
    using namespace rs::case_action;
    if (body.action == "assign") return Assign{routes::trimmed_or_none(body.assignee)};
    if (body.action == "comment") return Comment{body.comment.value_or("")};
    if (body.action == "status")
        return Status{body.status.value_or(""), body.resolution, body.comment, body.reference};
    return std::unexpected(
        api_error(422, fmt::format("action '{}' is not assign, comment or status", body.action)));
}

// Reads types but not meanings: "status=foo" passes here and is refused once the filter is built.
// Number errors are reported in the order of the reads below.
std::expected<CaseListQuery, Refusal> read_case_list_query(std::string_view raw_query) {
    auto values = read_query(raw_query, {"status", "ledger", "kind", "day", "from", "to", "min_amount", "max_amount",
                                         "assignee", "q", "min_age_days", "sort", "limit", "offset"});
    if (!values) return std::unexpected(std::move(values.error()));
    CaseListQuery q;
    // The text is copied because `values` ends with this function while the query lives on.
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = values->find(key);
        return it == values->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    q.status = text("status");
    q.ledger = text("ledger");
    q.kind = text("kind");
    q.day = text("day");
    q.from = text("from");
    q.to = text("to");
    q.assignee = text("assignee");
    q.q = text("q");
    q.sort = text("sort");
    for (const auto& [key, out] : {std::pair{"min_amount", &q.min_amount}, std::pair{"max_amount", &q.max_amount},
                                   std::pair{"min_age_days", &q.min_age_days}}) {
        auto v = case_query_float(*values, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *out = *v;
    }
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    q.limit = *limit;
    auto offset = query_u64(*values, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    q.offset = *offset;
    return q;
}

ApiReply CasesApi::list(const ApiState&, const CaseListQuery& query) {
    auto filter = case_filter_from_query(query);
    if (!filter) return std::move(filter.error());
    return case_guarded([&]() -> ApiReply {
        auto store = shared_case_store();
        if (!store) return std::move(store.error());
        rs::CaseStore cases(**store);
        // "count" in the reply is the size of this page, while "total" and "counts" come from the
        // store, so a client pages by "total". Without parameters the page is the first 100 cases.
        auto page = cases.list_with_total(filter->first, filter->second, query.limit.value_or(kDefaultCasePage),
                                          query.offset.value_or(0));
        if (!page) return case_store_failure(page.error());
        nlohmann::json items = nlohmann::json::array();
        for (const auto& c : page->cases) items.push_back(case_record_to_json(c));
        return ApiReply{200, {{"count", page->cases.size()},
                              {"counts", page->counts},
                              {"items", std::move(items)},
                              {"total", page->total}}};
    });
}

// Only the filter half of the checked pair is used, so sort, limit and offset do not change the
// answer.
ApiReply CasesApi::summary(const ApiState&, const CaseListQuery& query) {
    auto filter = case_filter_from_query(query);
    if (!filter) return std::move(filter.error());
    // Checked above, but the summary counts every status.
    filter->first.status.clear();
    return case_guarded([&]() -> ApiReply {
        auto store = shared_case_store();
        if (!store) return std::move(store.error());
        auto summary = rs::CaseStore(**store).ageing_summary(filter->first);
        if (!summary) return case_store_failure(summary.error());
        return ApiReply{200, std::move(*summary)};
    });
}

// Works in two phases: the case is read from its store, then its dead letters from the engine's. A
// failure in the first is the reply, while one in the second still leaves the case to show.
ApiReply CasesApi::get(const ApiState& state, std::int64_t id) {
    auto detail = case_guarded([&]() -> ApiReply {
        auto store = shared_case_store();
        if (!store) return std::move(store.error());
        rs::CaseStore cases(**store);
        auto found = cases.get_detail(id);
        if (!found) return case_store_failure(found.error());
        if (!*found) return case_error_reply(CaseError::not_found());
        const ReconCase& c = (*found)->recon_case;
        nlohmann::json comments = nlohmann::json::array();
        for (const auto& m : (*found)->comments)
            comments.push_back({{"actor", m.actor}, {"at", m.at}, {"body", m.body}, {"id", m.id}});
        nlohmann::json events = nlohmann::json::array();
        for (const auto& e : (*found)->events)
            events.push_back(
                {{"action", e.action}, {"actor", e.actor}, {"at", e.at}, {"detail", e.detail}, {"id", e.id}});
        // The letter fields start out as null and an empty list, so the reply keeps its shape when
        // the second phase is left out.
        nlohmann::json out{{"case", case_record_to_json(c)},
                           {"comments", std::move(comments)},
                           {"events", std::move(events)},
                           {"ledger_rows", cases.side_entries(c.key, c.sides)},
                           {"dead_letter", nullptr},
                           {"suggested_dead_letters", nlohmann::json::array()},
                           {"trace", nullptr}};
        if (c.trace_id)
            out["trace"] = {{"invocation_id", *c.trace_id}, {"url", fmt::format("/api/pipeline/trace/{}", *c.trace_id)}};
        return ApiReply{200, std::move(out)};
    });
    // An error reply has no "case" object, so the lookups below need this return.
    if (detail.status != 200) return detail;
    // Without a running engine the case still shows, without its letters.
    auto letters_store = require_dead_letter_store(state);
    if (!letters_store) return detail;
    const auto& c = detail.body["case"];
    const std::optional<std::int64_t> linked =
        c["dead_letter_id"].is_null() ? std::nullopt : std::optional<std::int64_t>(c["dead_letter_id"].get<std::int64_t>());
    try {
        auto found = pipeline::store::find_case_dead_letters(*letters_store, linked, c["key"].get<std::string>());
        // The linked letter is shown in full, the suggestions in short form, and both are redacted
        // before they enter the reply.
        if (found.linked) detail.body["dead_letter"] = core::to_json_value(redact_dead_letter(std::move(*found.linked)));
        for (auto& letter : found.suggested) {
            // A search by key can also find the letter that is already linked; skipping it avoids
            // showing it twice.
            if (linked && letter.id == *linked) continue;
            detail.body["suggested_dead_letters"].push_back(letter_summary_view(redact_dead_letter(std::move(letter))));
        }
    } catch (const std::exception&) {
        // A failed lookup shows no letters; the case itself was read.
    }
    return detail;
}

// The audit details are set before the store is opened, so a change that is then refused still has
// them. Comments and links add no details.
ApiReply CasesApi::act(std::string_view actor, std::int64_t id, const CaseAction& action, AuditCtx* audit) {
    if (const auto* assign = std::get_if<rs::case_action::Assign>(&action)) {
        audit_set(audit, "assignee", case_or_null(assign->assignee));
    } else if (const auto* status = std::get_if<rs::case_action::Status>(&action)) {
        audit_set(audit, "status", status->status);
        audit_set(audit, "resolution", case_or_null(status->resolution));
    }
    return case_guarded([&]() -> ApiReply {
        auto store = shared_case_store();
        if (!store) return std::move(store.error());
        // The store gets the actor along with the action. Its errors become replies with an
        // "error" field, which the bulk loop copies into its list of failures.
        auto done = rs::CaseStore(**store).act(id, action, actor);
        if (!done) return case_error_reply(done.error());
        return ApiReply{200, {{"case", case_record_to_json(*done)}, {"ok", true}}};
    });
}

// The action word is recorded up front, so a refused batch can still be told by it. The counts
// exist only in a 200 reply and are read from there.
ApiReply CasesApi::bulk_update(std::string_view actor, const BulkCaseBody& body,
                               const std::function<bool()>& caller_gone, AuditCtx* audit) {
    audit_set(audit, "action", body.action);
    ApiReply reply = bulk_update_unaudited(actor, body, caller_gone);
    if (reply.status == 200) {
        audit_set(audit, "matched", reply.body["matched"]);
        audit_set(audit, "updated", reply.body["updated"]);
    }
    return reply;
}

ApiReply CasesApi::bulk_update_unaudited(std::string_view actor, const BulkCaseBody& body,
                                         const std::function<bool()>& caller_gone) {
    // The action is checked before any case is selected, so an unknown word is refused even with
    // an empty id list.
    auto action = case_action_from_word(body);
    if (!action) return std::move(action.error());
    std::vector<std::int64_t> ids;
    // Explicit ids win over a filter and over confirm_all. They are not made unique: an id named
    // twice is acted on twice and counted twice in "matched". An empty list succeeds with all
    // counts at zero.
    if (body.ids) {
        if (body.ids->size() > kMaxBulkCases) return api_error(422, "at most 500 cases per bulk action");
        ids = *body.ids;
    } else if (body.filter || body.confirm_all.value_or(false)) {
        // confirm_all without a filter uses an empty query, which selects open and investigating
        // cases, not closed ones.
        auto filter = case_filter_from_query(body.filter ? case_query_of(*body.filter) : CaseListQuery{});
        if (!filter) return std::move(filter.error());
        // The ids are all gathered before the first change, so a case that stops matching the
        // filter once changed cannot shift the selection. The 200 with a null body is merely the
        // signal to go on.
        auto listed = case_guarded([&]() -> ApiReply {
            auto store = shared_case_store();
            if (!store) return std::move(store.error());
            // One past the bound tells a selection too large from one that
            // fits: none of it is acted on, rather than the oldest part
            // answered as the whole.
            auto page = rs::CaseStore(**store).list(filter->first, CaseSort::oldest, kMaxBulkCases + 1, 0);
            if (!page) return case_store_failure(page.error());
            if (page->size() > kMaxBulkCases) return api_error(422, "at most 500 cases per bulk action");
            for (const auto& c : *page) ids.push_back(c.id);
            return ApiReply{200, nullptr};
        });
        if (listed.status != 200) return listed;
    } else {
        return api_error(422, "name `ids` or a `filter` (or send confirm_all: true for every active case)");
    }
    nlohmann::json failed = nlohmann::json::array();
    std::int64_t updated = 0;
    bool gone = false;
    for (const auto id : ids) {
        // Once the caller has gone no case starts, and each left counts as
        // failed, so that the counts still add up in the audit.
        gone = gone || (caller_gone && caller_gone());
        if (gone) {
            failed.push_back({{"error", "not started: the caller went away"}, {"id", id}});
            continue;
        }
        const auto reply = act(actor, id, *action);
        if (reply.status == 200) {
            ++updated;
            continue;
        }
        // Reading a missing key from a const JSON object is undefined, so the field is looked for
        // first and null stands in when there is none.
        const bool worded = reply.body.is_object() && reply.body.contains("error");
        failed.push_back({{"error", worded ? reply.body["error"] : nlohmann::json(nullptr)}, {"id", id}});
    }
    // Taken before `failed` is moved into the reply, since the list can no longer be relied on
    // after that.
    const bool ok = failed.empty();
    // The status is 200 even when every case failed, so a client must look at "ok" and "failed".
    return ApiReply{200,
                    {{"failed", std::move(failed)}, {"matched", ids.size()}, {"ok", ok}, {"updated", updated}}};
}

// Handlers that take an id check it before they read the body, so a bad id is reported ahead of a
// bad body. The actor of a change is the caller's identity, not a field of the body.
void mount_cases_routes(RouteMount& mount) {
    mount.on("GET", "/api/cases", [](RouteCall& call) {
        auto query = read_case_list_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(CasesApi::list(call.state, *query));
    });
    mount.on("GET", "/api/cases/summary", [](RouteCall& call) {
        auto query = read_case_list_query(call.query);
        if (!query) return std::move(query.error());
        return to_response(CasesApi::summary(call.state, *query));
    });
    mount.on("GET", "/api/cases/csv", [](RouteCall& call) {
        auto query = read_case_list_query(call.query);
        if (!query) return std::move(query.error());
        return CasesApi::export_csv(*query);
    });
    mount.on("GET", "/api/cases/digest", [](RouteCall&) { return to_response(CasesApi::digest_preview()); });
    // The digest goes out through the alert channels: on the pool for peer calls.
    mount.on("POST", "/api/cases/digest", [](RouteCall& call, ReplyFn done) {
        answer_on_pool(call.state, [] { return to_response(CasesApi::digest_send()); }, std::move(done));
    });
    mount.on("POST", "/api/cases/from-report/{id}", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        auto reply = CasesApi::from_report(*id);
        // The count is taken from a 200 reply alone, as an error reply need not have it.
        if (reply.status == 200) audit_set(audit_of(call), "created", reply.body["created"]);
        return to_response(reply);
    });
    mount.on("GET", "/api/cases/{id}", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        return to_response(CasesApi::get(call.state, *id));
    });
    mount.on("POST", "/api/cases/{id}/assign", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        auto body = read_json_body<AssignBody>(call.request);
        if (!body) return std::move(body.error());
        return to_response(
            CasesApi::act(caller_identity(call).name, *id, rs::case_action::Assign{body->assignee}, audit_of(call)));
    });
    mount.on("POST", "/api/cases/{id}/comment", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        auto body = read_json_body<CommentBody>(call.request);
        if (!body) return std::move(body.error());
        // No audit context is passed, and a comment would add no details to one.
        return to_response(CasesApi::act(caller_identity(call).name, *id, rs::case_action::Comment{body->text}));
    });
    mount.on("POST", "/api/cases/{id}/status", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        auto body = read_json_body<StatusChange>(call.request);
        if (!body) return std::move(body.error());
        return to_response(CasesApi::act(
            caller_identity(call).name, *id,
            rs::case_action::Status{body->status, body->resolution, body->comment, body->reference}, audit_of(call)));
    });
    mount.on("POST", "/api/cases/{id}/link", [](RouteCall& call) {
        auto id = path_i64(call);
        if (!id) return std::move(id.error());
        auto body = read_json_body<LinkBody>(call.request);
        if (!body) return std::move(body.error());
        // Both ids keep null and absent apart, so a body can name one of them without saying
        // anything about the other.
        return to_response(CasesApi::act(caller_identity(call).name, *id,
                                         rs::case_action::Link{case_link_id(body->dead_letter_id), case_link_id(body->trace_id)}));
    });
    mount.on("POST", "/api/cases/bulk", [](RouteCall& call) {
        auto body = read_json_body<BulkCaseBody>(call.request);
        if (!body) return std::move(body.error());
        // The cancellation is asked before each case, so a caller who leaves stops the batch
        // between two cases and the one under way is finished.
        return to_response(CasesApi::bulk_update(
            caller_identity(call).name, *body,
            [cancellation = call.request.cancellation] { return cancellation->cancelled(); }, audit_of(call)));
    });
}

}  // namespace kelm::api::routes
