// The sources and actions of a definition: each kind with its field table,
// its templates and its own rule, and the role floors the server keeps.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/validate.hpp"
#include "apps/validate_body_steps.hpp"

namespace kelm::apps {

namespace {

// Ties a `type` word to the fields that only this kind may have. The fields shared by all kinds
// stand in a table of their own, and the walk passes both tables to the field check together.
struct KindTable {
    std::string_view kind;
    FieldTable fields;
};

constexpr FieldSpec kSourceCommon[] = {field_string("type", true), field_roles("roles")};

constexpr FieldSpec kFlowSource[] = {field_string("flow", true), field_object("params"),
                                     field_integer("wait_ms", 1000, 60'000)};
constexpr FieldSpec kLookupSource[] = {field_string("table", true)};
constexpr FieldSpec kEventsSource[] = {field_string("event_type"), field_string("subject"), field_string("source"),
                                       field_integer("limit", 1, 500)};
constexpr std::string_view kReconcileViews[] = {"reports", "report", "ledger"};
constexpr FieldSpec kReconcileSource[] = {field_one_of("view", kReconcileViews), field_string("name"),
                                          field_string("day"), field_any("ok"), field_string("id")};
constexpr std::string_view kDeadLetterStatuses[] = {"open", "replayed", "discarded", "superseded"};
constexpr FieldSpec kDeadLettersSource[] = {field_one_of("status", kDeadLetterStatuses)};
constexpr std::string_view kPrinterViews[] = {"status", "jobs"};
constexpr FieldSpec kPrintersSource[] = {field_one_of("view", kPrinterViews), field_string("printer"),
                                         field_string("line")};
constexpr FieldSpec kLiveSource[] = {field_list("machines")};
constexpr FieldSpec kCollectionSource[] = {field_string("collection", true), field_object("filter"),
                                           field_object("order")};
constexpr std::string_view kCaseViews[] = {"list", "summary", "case"};
constexpr std::string_view kCaseSorts[] = {"oldest", "newest", "amount", "updated", "day"};
constexpr FieldSpec kCasesSource[] = {
    field_one_of("view", kCaseViews),
    field_string("id"),
    field_string("status"),
    field_string("ledger"),
    field_string("kind"),
    field_string("day"),
    field_string("from"),
    field_string("to"),
    field_string("assignee"),
    field_one_of("sort", kCaseSorts),
};
constexpr FieldSpec kApprovalsSource[] = {field_string("status"), field_string("node"), field_boolean("mine"),
                                          field_string("id")};
constexpr std::string_view kAssuranceViews[] = {"board", "jobs", "recall", "lots", "report"};
constexpr FieldSpec kAssuranceSource[] = {
    field_one_of("view", kAssuranceViews),
    field_string("line"),
    field_string("printer"),
    field_string("batch"),
    field_string("lot"),
    field_string("order"),
    field_string("product"),
    field_string("code"),
    field_string("from"),
    field_string("to"),
    field_string("verify"),
    field_string("status"),
    field_string("day"),
    field_string("shift"),
};

// A kind must be listed here to be accepted, and the order of the entries is the order in which
// the "expected one of" message names them. `posting` has an empty table, so it takes nothing
// beyond `type` and `roles`.
constexpr KindTable kSourceKinds[] = {
    {"flow", kFlowSource},
    {"lookup", kLookupSource},
    {"events", kEventsSource},
    {"reconcile", kReconcileSource},
    {"dead_letters", kDeadLettersSource},
    {"printers", kPrintersSource},
    {"live", kLiveSource},
    {"collection", kCollectionSource},
    {"cases", kCasesSource},
    {"approvals", kApprovalsSource},
    {"posting", {}},
    {"assurance", kAssuranceSource},
};

constexpr std::string_view kOrderDirs[] = {"asc", "desc"};
constexpr FieldSpec kOrderFields[] = {field_string("field", true), field_one_of("dir", kOrderDirs)};

constexpr FieldSpec kActionCommon[] = {field_string("type", true), field_roles("roles"), field_string("label"),
                                       field_string("success")};
// Unlike in a flow source, `flow` is optional here: the check against the deployed flows falls
// back on the action's own name.
constexpr FieldSpec kFlowAction[] = {field_string("flow"), field_object("params"),
                                     field_integer("wait_ms", 1000, 60'000)};
constexpr FieldSpec kCreateAction[] = {field_string("collection", true), field_object("data")};
constexpr FieldSpec kUpdateAction[] = {field_string("collection", true), field_string("id"), field_object("data")};
constexpr FieldSpec kDeleteAction[] = {field_string("collection", true), field_string("id")};
constexpr FieldSpec kUpsertAction[] = {field_string("table", true), field_string("key"), field_object("values")};
constexpr FieldSpec kLookupDeleteAction[] = {field_string("table", true), field_string("key")};
constexpr FieldSpec kSequenceAction[] = {field_list("steps", true)};
constexpr std::string_view kCaseOps[] = {"assign", "comment", "status", "link", "bulk"};
constexpr std::string_view kCaseActions[] = {"assign", "comment", "status"};
// All operations share this one table, so it accepts a member whatever the `op` is; only `op`
// itself is required. No further rule for case actions follows in check_action_rule.
constexpr FieldSpec kCaseAction[] = {
    field_one_of("op", kCaseOps, true), field_string("id"),       field_any("ids"),
    field_string("assignee"),           field_string("text"),     field_string("status"),
    field_string("resolution"),         field_string("comment"),  field_string("reference"),
    field_string("dead_letter_id"),     field_string("trace_id"), field_one_of("action", kCaseActions),
};
constexpr FieldSpec kApprovalAction[] = {field_string("decision", true), field_string("id"), field_string("comment")};

// Adding a type takes an entry here and, where the field table cannot express its rule, a branch
// in check_action_rule.
constexpr KindTable kActionTypes[] = {
    {"flow", kFlowAction},
    {"collection_create", kCreateAction},
    {"collection_update", kUpdateAction},
    {"collection_delete", kDeleteAction},
    {"lookup_upsert", kUpsertAction},
    {"lookup_delete", kLookupDeleteAction},
    {"sequence", kSequenceAction},
    {"case", kCaseAction},
    {"approval", kApprovalAction},
};

// Members that the template check leaves out. `type` and `roles` are covered by the kind lookup
// and the field tables, and the `steps` of an action are action names, which check_sequence_steps
// looks up.
constexpr std::string_view kSourceSkip[] = {"type", "roles"};
constexpr std::string_view kActionSkip[] = {"type", "roles", "steps"};

// The comparison is exact, so `Flow` is not `flow`. The result points into the constant table and
// stays valid for the whole run; null means an unknown kind.
const KindTable* find_kind(std::span<const KindTable> kinds, std::string_view kind) {
    for (const auto& k : kinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

std::string kind_names(std::span<const KindTable> kinds) {
    std::string out;
    for (const auto& k : kinds) {
        if (!out.empty()) out += ", ";
        out += k.kind;
    }
    return out;
}

// Gives callers an object in every case: the named section of the definition, or a shared empty
// object when the section is absent or of another kind. Callers can then call `find` and
// `contains` without testing first, and an unknown name is reported with "declared: none". The
// reference is either into the caller's definition or to the static object, so it outlives the
// check.
const nlohmann::json& definition_section(const ValidationContext& ctx, std::string_view name) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!ctx.definition.is_object()) return empty;
    auto it = ctx.definition.find(name);
    return it != ctx.definition.end() && it->is_object() ? *it : empty;
}

// The rules that a field table cannot express, one branch per kind; kinds without a branch have
// none. It runs even when the field check has found problems, so each branch reads its members in
// a way that copes with a missing one or one of the wrong kind.
void check_source_rule(ValidationContext& ctx, std::string_view kind, const nlohmann::json& source,
                       const std::string& path, std::optional<iam::Role> floor) {
    if (kind == "flow") {
        if (auto flow = object_string_member(source, "flow"); flow && !is_app_name(*flow))
            ctx.report.error_str(path + ".flow",
                                 "flow must be a name like `daily-report` (lower-case letters, digits, '-' and '_')");
    } else if (kind == "live") {
        auto machines = source.find("machines");
        // One finding covers the whole list, however many entries are not strings: `["m1", 2, 3]`
        // is reported once.
        if (machines != source.end() && machines->is_array() &&
            std::any_of(machines->begin(), machines->end(), [](const nlohmann::json& m) { return !m.is_string(); }))
            ctx.report.error_str(path + ".machines", "machines must be a list of machine ids");
    } else if (kind == "cases") {
        // Only the single-case view needs an id. With no `view`, or with `list` or `summary`,
        // nothing is asked for.
        if (object_string_member(source, "view") == "case" && !object_string_member(source, "id"))
            ctx.report.error_str(path, "view `case` needs `id` (a template such as `${input.id}`)");
    } else if (kind == "reconcile") {
        if (object_string_member(source, "view") == "report" && !object_string_member(source, "id"))
            ctx.report.error_str(path, "view `report` needs `id` (a template such as `${input.id}`)");
    } else if (kind == "lookup") {
        warn_missing_lookup_table(ctx, source, path);
    } else if (kind == "collection") {
        check_named_collection(ctx, source, path);
        // `order` is an object with members of its own, so it gets a second field check under its
        // own path: a bad `dir` is reported at `sources.s.order.dir`, a missing `field` at
        // `sources.s.order`.
        if (auto order = source.find("order"); order != source.end())
            check_app_required_fields(ctx, *order, path + ".order", "order", {kOrderFields});
    } else if (kind == "dead_letters") {
        // Dead letters carry whole failed records; viewers never read them.
        if (floor == iam::Role::Viewer)
            ctx.report.error_str(path + ".roles", "dead letters need at least the operator role");
    }
}

// Each step must name a declared action that is not a sequence. This one-level rule also rules out
// loops: a sequence that lists itself is refused by the same test as one that lists another, so no
// walk over the steps is needed to find a cycle.
void check_sequence_steps(ValidationContext& ctx, const nlohmann::json& action, const std::string& path) {
    const auto& actions = definition_section(ctx, "actions");
    // Steps are looked up among all the actions of the definition, so a step may name an action
    // that comes later in the walk.
    std::size_t index = 0;
    if (auto steps = action.find("steps"); steps != action.end() && steps->is_array()) {
        for (const auto& step : *steps) {
            if (!step.is_string()) continue;
            const auto& name = step.get_ref<const std::string&>();
            std::string step_path = fmt::format("{}.steps[{}]", path, index++);
            auto target = actions.find(name);
            if (target == actions.end())
                ctx.report.error(step_path,
                                 fmt::format("unknown action '{}' (declared: {})", name, declared_names(actions)));
            else if (object_string_member(*target, "type") == "sequence")
                ctx.report.error(step_path,
                                 fmt::format("'{}' is itself a sequence; steps must be plain actions", name));
        }
    }
    // The index moves only for steps that are strings. It is therefore still 0 for a missing list,
    // an empty one, a value that is not a list, and a list such as `[1, 2]`, and all of them end
    // in this finding.
    if (index == 0) ctx.report.error_str(path + ".steps", "a sequence needs at least one step (action names)");
}

void check_action_rule(ValidationContext& ctx, std::string_view type, const nlohmann::json& action,
                       const std::string& path, std::optional<iam::Role> floor) {
    if (type == "flow") {
        if (auto flow = object_string_member(action, "flow"); flow && !is_app_name(*flow))
            ctx.report.error_str(path + ".flow",
                                 "flow must be a name like `approve` (lower-case letters, digits, '-' and '_')");
    } else if (type == "sequence") {
        check_sequence_steps(ctx, action, path);
    } else if (type == "lookup_upsert" || type == "lookup_delete") {
        // The floor is the lowest role named, so `["operator", "admin"]` counts as operator and is
        // refused although it also names admin. Without a `roles` member there is no floor and
        // nothing is reported here.
        if (floor && *floor < iam::Role::Editor)
            ctx.report.error_str(path + ".roles", "lookup tables are edited by editors: roles may not go below editor");
        warn_missing_lookup_table(ctx, action, path);
    } else if (type == "collection_create" || type == "collection_update" || type == "collection_delete") {
        check_named_collection(ctx, action, path);
    }
}

}  // namespace

void warn_missing_lookup_table(ValidationContext& ctx, const nlohmann::json& item, const std::string& path) {
    // An absent set means that the caller does not know the tables, so no warning is given; an
    // empty set means that there are none.
    if (!ctx.env.lookup_tables) return;
    // A missing or non-string `table` is looked up as the empty name, so it can be warned about
    // here on top of the error from the field check.
    auto table = object_string_member(item, "table").value_or("");
    if (!ctx.env.lookup_tables->contains(table))
        ctx.report.warn(path + ".table", fmt::format("lookup table '{}' does not exist yet", table));
}

void check_named_collection(ValidationContext& ctx, const nlohmann::json& item, const std::string& path) {
    const auto& collections = definition_section(ctx, "collections");
    // A missing `collection` is looked up as the empty name, which gives the finding "unknown
    // collection ''" beside the one for the missing field. The list of declared names in it tells
    // the author what could have been meant.
    auto name = object_string_member(item, "collection").value_or("");
    if (!collections.contains(name))
        ctx.report.error(path + ".collection",
                         fmt::format("unknown collection '{}' (declared: {})", name, declared_names(collections)));
}

// For every source the order is name, kind, fields, templates, then the rule of the kind. Sources
// come in the order of their names, since the JSON object keeps its keys sorted, and so do their
// findings.
void check_app_sources(ValidationContext& ctx, const nlohmann::json& sources) {
    for (const auto& [name, source] : sources.items()) {
        std::string path = "sources." + name;
        if (!is_app_name(name))
            ctx.report.error_str(path, "source names are lower-case letters, digits, '-' and '_' (max 48)");
        // A source that is no object at all, such as the text `"flow"`, also ends up with the
        // empty kind and is reported as unknown, so the lookups further down work on objects only.
        std::string kind = object_string_member(source, "type").value_or("");
        const auto* table = find_kind(kSourceKinds, kind);
        if (table == nullptr) {
            ctx.report.error(path + ".type", fmt::format("unknown source type '{}' (expected one of: {})", kind,
                                                         kind_names(kSourceKinds)));
            // Without a known kind there is no table to measure the members against, so they are
            // left alone: `{"type": "Flow", "flow": 5}` gets one finding, for its type.
            continue;
        }
        check_app_required_fields(ctx, source, path, fmt::format("a {} source", kind), {kSourceCommon, table->fields});
        check_member_templates(ctx, source, path, kServerTemplateRoots, kSourceSkip);
        auto roles = source.find("roles");
        // No `roles` member gives no floor. So does a list that names no known role, which the
        // field check has already reported.
        auto floor = roles == source.end() ? std::nullopt : lowest_role(*roles);
        check_source_rule(ctx, kind, source, path, floor);
    }
}

// The same steps as for sources, with the tables and rules of actions. A bad name does not stop
// the check of the action behind it.
void check_app_actions(ValidationContext& ctx, const nlohmann::json& actions) {
    for (const auto& [name, action] : actions.items()) {
        std::string path = "actions." + name;
        if (!is_app_name(name))
            ctx.report.error_str(path, "action names are lower-case letters, digits, '-' and '_' (max 48)");
        std::string type = object_string_member(action, "type").value_or("");
        const auto* table = find_kind(kActionTypes, type);
        if (table == nullptr) {
            ctx.report.error(path + ".type", fmt::format("unknown action type '{}' (expected one of: {})", type,
                                                         kind_names(kActionTypes)));
            continue;
        }
        check_app_required_fields(ctx, action, path, fmt::format("a {} action", type), {kActionCommon, table->fields});
        // Actions are held to the same template roots as sources, so `${input.id}` passes in
        // `success` while `${row.id}` is refused.
        check_member_templates(ctx, action, path, kServerTemplateRoots, kActionSkip);
        auto roles = action.find("roles");
        auto floor = roles == action.end() ? std::nullopt : lowest_role(*roles);
        check_action_rule(ctx, type, action, path, floor);
    }
}

}  // namespace kelm::apps
