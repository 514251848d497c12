/*
 * Stores requests to switch a variable to live and moves each one from pending to approved,
 * rejected, cancelled or expired. Filing, deciding and cancelling first expire overdue requests,
 * then take the connection lock and hold it until the resulting row has been read back.
 * `expire_due` takes that lock itself, so it runs before the others do. An approval sets the
 * variable first and marks the row afterwards. Refusals travel as a `GoLiveError`, whose kind
 * decides the HTTP status, the code word and, for some kinds, the text.
 */
#include "finance/golive/golive_store.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "db/connection.hpp"
#include "finance/node_ref_forms.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/vars/var_value.hpp"
#include "flow/vars/vars_store.hpp"
#include "iam/may_decide.hpp"

namespace kelm::finance {
namespace {

using pipeline::approvals::approval_time_text;

// `read_request` reads these columns by position, from id at 0 to requested_account at 19. A
// change of order here has to be made there too; a new column is easiest added at the end.
constexpr std::string_view kColumns =
    "id, var, value, from_value, nodes_json, reason, status, environment, requested_by, requested_kind, "
    "requested_ms, expires_ms, decided_by, decided_kind, decided_role, decided_ms, decision_comment, applied_ms, "
    "requested_person, "
    "requested_account";

// The status words `list` accepts as filters. They have to match the words the SQL statements in
// this store write.
constexpr std::array<std::string_view, 5> kStatusWords = {"pending", "approved", "rejected", "cancelled", "expired"};

// The message can stay empty for the kinds whose text `body` supplies, such as NotFound or
// SecondApproverRequired.
std::unexpected<GoLiveError> fail(GoLiveError::Kind kind, std::string message = {}) {
    return std::unexpected(GoLiveError{kind, std::move(message)});
}

std::unexpected<GoLiveError> db_error(const Error& e) {
    return fail(GoLiveError::Kind::Db, "go-live store: " + e.chain());
}

// Counts UTF-8 characters by skipping continuation bytes, those whose top two bits are 10. "é" is
// the bytes C3 A9: C3 is counted, A9 is not, so it counts as 1. An accented text thus gets the
// same limit as a plain one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0U) != 0x80U) ++n;
    return n;
}

// Keeps an unset time unset; formatting a zero instead would show a decision or switch that has
// not happened.
std::optional<std::string> opt_time(const std::optional<std::int64_t>& ms) {
    if (!ms) return std::nullopt;
    return approval_time_text(*ms);
}

GoLiveRequest read_request(const db::Statement& s) {
    GoLiveRequest r;
    r.id = s.int64(0);
    r.var = s.text(1);
    r.value = s.text(2);
    r.from_value = s.opt_text(3);
    // A node list that cannot be parsed leaves `nodes` empty, and the rest of the request is still
    // returned.
    if (auto nodes = node_refs_from_json(s.text(4))) r.nodes = std::move(*nodes);
    r.reason = s.text(5);
    r.status = s.text(6);
    r.environment = s.text(7);
    r.requested_by = s.text(8);
    r.requested_kind = s.text(9);
    r.requested_at = approval_time_text(s.int64(10));
    r.expires_at = approval_time_text(s.int64(11));
    r.decided_by = s.opt_text(12);
    r.decided_kind = s.opt_text(13);
    r.decided_role = s.opt_text(14);
    r.decided_at = opt_time(s.opt_int64(15));
    r.decision_comment = s.opt_text(16);
    r.applied_at = opt_time(s.opt_int64(17));
    r.requested_person = s.opt_text(18);
    r.requested_account = s.opt_text(19);
    return r;
}

// Takes the held lock as an argument, so callers can read a row in the same critical section in
// which they check or change it. A database error becomes Db, and a query that works but finds no
// row becomes NotFound.
GoLiveResult<GoLiveRequest> get_locked(const db::Lock& lock, std::int64_t id) {
    auto select = lock.prepare(fmt::format("SELECT {} FROM golive_requests WHERE id = ?1", kColumns));
    if (!select) return db_error(select.error());
    select->bind(1, id);
    auto row = select->step();
    if (!row) return db_error(row.error());
    if (!*row) return fail(GoLiveError::Kind::NotFound);
    return read_request(*select);
}

// The kind is compared as well as the name, because a user and a token may bear the same name.
bool same_caller(const iam::Identity& caller, const GoLiveRequest& request) {
    return caller.name == request.requested_by && iam::Identity::kind_word(caller.kind) == request.requested_kind;
}

// "viewer", a blank or an unknown word all mean admin: a go-live is never
// approved below the operator's rights by a typo.
iam::Role approver_role(const GoLiveConfig& settings) {
    const auto role = iam::Role::parse(settings.approver_role);
    if (!role || *role == iam::Role::Viewer) return iam::Role::Admin;
    return *role;
}

// An unknown person matches nobody, not even another unknown one. Case is folded for ASCII letters
// only, so "Ana" equals "ANA".
bool same_person(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && core::ascii_lower(*a) == core::ascii_lower(*b);
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

}  // namespace

// There is no default branch, so a compiler that warns about unhandled enumerators points at a
// newly added kind. Db leaves the switch and becomes 500.
int GoLiveError::status() const {
    switch (kind) {
        case Kind::NotFound: return 404;
        case Kind::NotProtected:
        case Kind::ConfigOwned:
        case Kind::RequestPending:
        case Kind::Conflict: return 409;
        case Kind::NoPostingNode:
        case Kind::NotLive:
        case Kind::Invalid: return 422;
        case Kind::NotAnApprover:
        case Kind::SecondApproverRequired: return 403;
        case Kind::Db: break;
    }
    return 500;
}

std::string_view GoLiveError::code() const {
    switch (kind) {
        case Kind::NotFound: return "not_found";
        case Kind::NotProtected: return "not_protected";
        case Kind::NoPostingNode: return "no_posting_node";
        case Kind::NotLive: return "not_live";
        case Kind::ConfigOwned: return "config_owned";
        case Kind::RequestPending: return "request_pending";
        case Kind::NotAnApprover: return "not_an_approver";
        case Kind::SecondApproverRequired: return "second_approver_required";
        case Kind::Conflict: return "conflict";
        case Kind::Invalid: return "invalid";
        case Kind::Db: break;
    }
    return "db";
}

// NotFound, NotProtected, ConfigOwned and SecondApproverRequired get a fixed text that replaces
// whatever message they carry. The other kinds show the message given when they were raised.
nlohmann::json GoLiveError::body() const {
    std::string text = message;
    switch (kind) {
        case Kind::NotFound: text = "no such go-live request"; break;
        case Kind::NotProtected:
            text = "this environment is not protected: set the variable directly (PUT /api/vars/{name})";
            break;
        case Kind::ConfigOwned: text = "the variable is defined in the config file: change it there (the file is the sign-off)"; break;
        case Kind::SecondApproverRequired:
            text = "the person who asked for the switch cannot approve it: a second approver is needed";
            break;
        default: break;
    }
    return nlohmann::json{{"code", std::string(code())}, {"error", text}, {"ok", false}};
}

// Unset optional fields are written as null, so the keys are the same for each request.
// `requested_person` and `requested_account`, which `decide` compares with the caller, are not
// part of the output.
nlohmann::json golive_request_to_json(const GoLiveRequest& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return nlohmann::json{{"id", r.id},
                          {"var", r.var},
                          {"value", r.value},
                          {"from_value", opt(r.from_value)},
                          {"nodes", node_refs_to_json(r.nodes)},
                          {"reason", r.reason},
                          {"status", r.status},
                          {"environment", r.environment},
                          {"requested_by", r.requested_by},
                          {"requested_kind", r.requested_kind},
                          {"requested_at", r.requested_at},
                          {"expires_at", r.expires_at},
                          {"decided_by", opt(r.decided_by)},
                          {"decided_kind", opt(r.decided_kind)},
                          {"decided_role", opt(r.decided_role)},
                          {"decided_at", opt(r.decided_at)},
                          {"decision_comment", opt(r.decision_comment)},
                          {"applied_at", opt(r.applied_at)}};
}

// Has three outcomes: an error, an empty optional for optional text that is missing or blank, or
// the trimmed text. With `required` set a success therefore holds a text, which is why
// `create_request` can dereference the result twice.
GoLiveResult<std::optional<std::string>> require_text(std::string_view field, const std::optional<std::string>& text,
                                                      bool required) {
    const std::string_view trimmed = text ? core::trim_unicode(*text) : std::string_view();
    if (trimmed.empty()) {
        if (required) return fail(GoLiveError::Kind::Invalid, std::string(field) + " is required");
        return std::optional<std::string>();
    }
    // Measured after trimming and in characters, so surrounding blanks do not use up the limit.
    if (char_count(trimmed) > kMaxGoLiveTextChars)
        return fail(GoLiveError::Kind::Invalid,
                    fmt::format("{} is longer than {} characters", field, kMaxGoLiveTextChars));
    return std::optional<std::string>(std::string(trimmed));
}

// Does not expire anything first: a request past its time still reads as pending until
// `expire_due` has run.
GoLiveResult<GoLiveRequest> GoLiveStore::get(std::int64_t id) {
    auto lock = store_->connection()->lock();
    if (!lock) return db_error(lock.error());
    return get_locked(*lock, id);
}

// Returns the newest requests first. Unknown status words are dropped, and when none remains the
// status filter disappears: {"pending", "foo"} lists the pending requests, while {"foo"} alone
// lists every status.
GoLiveResult<std::vector<GoLiveRequest>> GoLiveStore::list(const std::vector<std::string>& statuses,
                                                           const std::optional<std::string>& var,
                                                           std::int64_t limit) {
    std::vector<std::string> kept;
    for (const auto& s : statuses)
        if (std::ranges::find(kStatusWords, s) != kStatusWords.end()) kept.push_back(s);
    std::vector<std::string> conditions;
    if (!kept.empty()) {
        std::string marks;
        // Just placeholders enter the SQL text, for example "?,?" for two statuses; the words
        // themselves are bound below.
        for (std::size_t i = 0; i < kept.size(); ++i) marks += i == 0 ? "?" : ",?";
        conditions.push_back("status IN (" + marks + ")");
    }
    if (var) conditions.emplace_back("var = ?");
    std::string sql = fmt::format("SELECT {} FROM golive_requests", kColumns);
    if (!conditions.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
    sql += " ORDER BY id DESC LIMIT ?";

    auto lock = store_->connection()->lock();
    if (!lock) return db_error(lock.error());
    auto select = lock->prepare(sql);
    if (!select) return db_error(select.error());
    // The placeholders have no numbers, so values are bound in the order they appear in the text:
    // statuses, then the variable, then the limit.
    int n = 1;
    for (const auto& s : kept) select->bind(n++, s);
    if (var) select->bind(n++, *var);
    // A limit of zero or below becomes 1, and a large one is cut to `kMaxGoLiveList`.
    select->bind(n, std::clamp<std::int64_t>(limit, 1, kMaxGoLiveList));
    std::vector<GoLiveRequest> out;
    while (true) {
        auto row = select->step();
        if (!row) return db_error(row.error());
        if (!*row) break;
        out.push_back(read_request(*select));
    }
    return out;
}

// Works as far as it can and reports nothing: on a database error the rows stay pending. A request
// expires at its exact millisecond, since the comparison includes equality. Callers must not hold
// the connection lock, which is taken here.
void GoLiveStore::expire_due() {
    auto lock = store_->connection()->lock();
    if (!lock) return;
    auto update =
        lock->prepare("UPDATE golive_requests SET status = 'expired' WHERE status = 'pending' AND expires_ms <= ?1");
    if (!update) return;
    update->bind(1, store_->now_ms());
    (void)update->run();
}

// Files a pending request after checks that run from cheap to costly: the environment, the name,
// the value and the reason come before the lock, then the state of the variable and the nodes it
// would switch. Each refusal has its own kind, so a caller can tell a variable that needs no
// sign-off from one that may not be changed here.
GoLiveResult<GoLiveRequest> GoLiveStore::create_request(const iam::Identity& caller, const std::string& var,
                                                        const std::string& value,
                                                        const std::optional<std::string>& reason,
                                                        const pipeline::model::FlowDoc& flow,
                                                        const GoLiveContext& context) {
    if (!context.environment_protected) return fail(GoLiveError::Kind::NotProtected);
    if (!pipeline::model::is_valid_id(var))
        return fail(GoLiveError::Kind::Invalid, "'" + var + "' is not a valid variable name");
    if (auto checked = release::vars::check_var_value(value); !checked)
        return fail(GoLiveError::Kind::Invalid, checked.error().message);
    auto reason_text = require_text("the reason", reason, true);
    if (!reason_text) return std::unexpected(std::move(reason_text.error()));
    expire_due();

    // Held from the pending check to the insert: one pending request per variable.
    auto lock = store_->connection()->lock();
    if (!lock) return db_error(lock.error());
    if (auto pending = lock->prepare("SELECT id FROM golive_requests WHERE var = ?1 AND status = 'pending' LIMIT 1")) {
        pending->bind(1, var);
        if (auto row = pending->step(); row && *row)
            return fail(GoLiveError::Kind::RequestPending,
                        fmt::format("request #{} for this variable is already waiting for a decision",
                                    pending->int64(0)));
    }
    // Being configured is not enough for a refusal. The variable is turned away when its listing
    // holds no editable entry under that name.
    if (context.vars && context.vars->configured(var)) {
        const auto entries = context.vars->list();
        const bool run_time = std::ranges::any_of(entries, [&](const auto& e) { return e.name == var && e.editable; });
        if (!run_time) return fail(GoLiveError::Kind::ConfigOwned);
    }
    // Two separate questions: first whether a posting node takes its mode from this variable at
    // all, then whether this value would turn one of them live. "No" to the first gives
    // NoPostingNode, to the second NotLive.
    const auto posting = posting_nodes(flow);
    if (std::ranges::none_of(posting, [&](const PostingNode& n) { return std::ranges::find(n.vars, var) != n.vars.end(); }))
        return fail(GoLiveError::Kind::NoPostingNode,
                    "no http/soap node uses ${var:" + var + "} as its `mode`: it needs no sign-off");
    // This list is stored with the request as the record of what would go live. `decide` does not
    // work it out again.
    const auto nodes = golive_changes_needed(flow, context.vars, var, value);
    if (nodes.empty())
        return fail(GoLiveError::Kind::NotLive,
                    "'" + value +
                        "' does not switch any node to live (or they are live already): no sign-off is needed, set "
                        "it with PUT /api/vars/" +
                        var);
    const std::int64_t now = store_->now_ms();
    // A lifetime of 0 hours is treated as 1, because a request expiring at its own creation time
    // would be swept by the next `expire_due`. The default of 72 hours adds 72 * 3'600'000 =
    // 259'200'000 ms.
    const std::uint64_t ttl = context.settings.ttl_hours == 0 ? 1 : context.settings.ttl_hours;
    const std::int64_t expiry = now + static_cast<std::int64_t>(ttl) * 3'600'000;
    // The value at the time of filing, kept for the record; it stays null when there is no
    // variable store or no current value.
    const std::optional<std::string> from_value = context.vars ? context.vars->get(var) : std::nullopt;
    std::string nodes_json = node_refs_to_json_text(nodes);
    if (nodes_json.empty()) nodes_json = "[]";

    auto insert = lock->prepare(
        "INSERT INTO golive_requests (var, value, from_value, nodes_json, reason, status, environment, requested_by, "
        "requested_kind, requested_ms, expires_ms, requested_person, requested_account) VALUES (?1, ?2, ?3, ?4, ?5, "
        "'pending', ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!insert) return db_error(insert.error());
    insert->bind(1, var).bind(2, value).bind(3, from_value).bind(4, nodes_json).bind(5, **reason_text);
    insert->bind(6, context.environment_name).bind(7, caller.name);
    insert->bind(8, std::string(iam::Identity::kind_word(caller.kind))).bind(9, now).bind(10, expiry);
    // Person and account are fixed at filing time, so that `decide` can recognise the requester
    // later behind another token or a changed name.
    insert->bind(11, iam::person_behind(caller)).bind(12, iam::account_behind(caller));
    if (auto ran = insert->run(); !ran) return db_error(ran.error());
    // The last row id belongs to the connection, so it must be read before the lock is released;
    // another insert could replace it.
    return get_locked(*lock, lock->last_insert_rowid());
}

// Settles a pending request. An approval has to pass the role check and then several checks that
// the caller is not the requester in another form; after that the variable is set and the row
// marked. A rejection needs the same right to decide and a reason, but no second person. The
// answer is the row read back after the change.
GoLiveResult<GoLiveRequest> GoLiveStore::decide(const iam::Identity& caller, std::int64_t id, bool approve,
                                                const std::optional<std::string>& comment,
                                                const GoLiveContext& context) {
    expire_due();
    // Held across the re-read, the variable change and the mark: a request
    // is decided once.
    auto lock = store_->connection()->lock();
    if (!lock) return db_error(lock.error());
    auto request = get_locked(*lock, id);
    if (!request) return request;
    // Catches requests that `expire_due` has just closed, as well as those already decided; the
    // message names the state found.
    if (request->status != "pending")
        return fail(GoLiveError::Kind::Conflict, fmt::format("request #{} is already {}", id, request->status));
    const iam::Role role = approver_role(context.settings);
    const bool designated = iam::may_decide(caller, role, context.settings.approver_users);
    std::optional<std::string> note;
    if (approve) {
        if (!designated)
            return fail(GoLiveError::Kind::NotAnApprover,
                        fmt::format("a go-live request is approved by role {} or above, {}", role.as_str(),
                                    context.settings.approver_users.empty()
                                        ? std::string("no designated users are configured")
                                        : "or the designated users: " + join(context.settings.approver_users)));
        // The plain case, same name and same kind. The checks further down find the requester
        // behind a different token or name.
        if (same_caller(caller, *request)) return fail(GoLiveError::Kind::SecondApproverRequired);
        // The configured token is shared by everyone: it names no second person.
        if (caller.kind == iam::Identity::Kind::Legacy)
            return fail(GoLiveError::Kind::NotAnApprover,
                        "the configured API token is shared and cannot approve a go-live request");
        // A token its requester made is the requester again, and so is any
        // token a signed-in requester's tokens made.
        if (same_person(iam::person_behind(caller), request->requested_person))
            return fail(GoLiveError::Kind::SecondApproverRequired);
        // So is a token the requesting token made, and one made by such a
        // token in turn: its holder could have made it for themselves.
        // And the token that made the requesting token: the person behind
        // that one.
        const bool filed_by_token = request->requested_kind == iam::Identity::kind_word(iam::Identity::Kind::Token);
        // For a request filed by a token, `requested_by` is that token's name, so it can be looked
        // up among the makers of the caller's token. For a signed-in user the name would mean
        // something else, hence the check of the kind.
        if (filed_by_token &&
            std::ranges::find(caller.token_makers, request->requested_by) != caller.token_makers.end())
            return fail(GoLiveError::Kind::SecondApproverRequired);
        if (filed_by_token && caller.kind == iam::Identity::Kind::Token &&
            same_person(caller.name, request->requested_person))
            return fail(GoLiveError::Kind::SecondApproverRequired);
        // Names change (a display name at the identity provider): the
        // account behind the caller is the requester's whatever it is called.
        if (const auto account = iam::account_behind(caller); account && account == request->requested_account)
            return fail(GoLiveError::Kind::SecondApproverRequired);
        // Validated before the variable is touched, so an overlong comment is refused without
        // switching anything. Without a comment the note stays empty and is bound as null.
        auto text = require_text("the comment", comment, false);
        if (!text) return std::unexpected(std::move(text.error()));
        note = std::move(*text);
        if (context.vars) {
            // A refused change returns before the row is marked, so the request stays pending and
            // can be decided again. A variable owned by the config file gets its own kind, because
            // the remedy is to edit that file.
            if (auto set = context.vars->set(request->var, request->value); !set) {
                if (set.error().kind() == release::vars::VarsError::Kind::defined_in_config)
                    return fail(GoLiveError::Kind::ConfigOwned);
                return fail(GoLiveError::Kind::Invalid, set.error().message());
            }
        }
    } else {
        // No second-person check applies here: a requester who is also a designated approver may
        // reject their own request, as nothing goes live by it.
        if (!designated)
            return fail(GoLiveError::Kind::NotAnApprover,
                        "only a designated approver may reject a go-live request (the requester can cancel it)");
        // Unlike on approval the text is mandatory, so a rejected row carries its reason.
        auto text = require_text("the comment (the reason)", comment, true);
        if (!text) return std::unexpected(std::move(text.error()));
        note = std::move(*text);
    }
    // Both statements bind the same six parameters, so the code below serves either. An approval
    // uses ?5 twice, giving the decision and the switch the same time; a rejection leaves
    // `applied_ms` alone. The status condition keeps a row that is no longer pending from being
    // overwritten.
    auto update = lock->prepare(
        approve ? "UPDATE golive_requests SET status = 'approved', decided_by = ?2, decided_kind = ?3, decided_role = ?4, "
                  "decided_ms = ?5, decision_comment = ?6, applied_ms = ?5 WHERE id = ?1 AND status = 'pending'"
                : "UPDATE golive_requests SET status = 'rejected', decided_by = ?2, decided_kind = ?3, decided_role = ?4, "
                  "decided_ms = ?5, decision_comment = ?6 WHERE id = ?1 AND status = 'pending'");
    if (!update) return db_error(update.error());
    update->bind(1, id).bind(2, caller.name).bind(3, std::string(iam::Identity::kind_word(caller.kind)));
    // Records the role the caller holds, not the role the settings ask for. The two can differ
    // when the caller was let in as a designated user.
    update->bind(4, std::string(caller.role.as_str())).bind(5, store_->now_ms()).bind(6, note);
    if (auto ran = update->run(); !ran) return db_error(ran.error());
    return get_locked(*lock, id);
}

// Withdraws a pending request without touching the variable. The decision columns record who
// cancelled it and when, while the comment stays as it was, since none is asked for.
GoLiveResult<GoLiveRequest> GoLiveStore::cancel(const iam::Identity& caller, std::int64_t id) {
    expire_due();
    auto lock = store_->connection()->lock();
    if (!lock) return db_error(lock.error());
    auto request = get_locked(*lock, id);
    if (!request) return request;
    if (request->status != "pending")
        return fail(GoLiveError::Kind::Conflict, fmt::format("request #{} is already {}", id, request->status));
    // The requester is matched by name and kind here, so the same person using another token is
    // not taken for the requester and needs the admin role.
    if (!same_caller(caller, *request) && caller.role != iam::Role::Admin)
        return fail(GoLiveError::Kind::NotAnApprover, "only the requester or an admin can cancel a request");
    auto update = lock->prepare(
        "UPDATE golive_requests SET status = 'cancelled', decided_by = ?2, decided_kind = ?3, decided_role = ?4, "
        "decided_ms = ?5 WHERE id = ?1 AND status = 'pending'");
    if (!update) return db_error(update.error());
    update->bind(1, id).bind(2, caller.name).bind(3, std::string(iam::Identity::kind_word(caller.kind)));
    update->bind(4, std::string(caller.role.as_str())).bind(5, store_->now_ms());
    if (auto ran = update->run(); !ran) return db_error(ran.error());
    return get_locked(*lock, id);
}

}  // namespace kelm::finance
