/*
 * Derives from an app's JSON definition the lowest role needed to open the app, its pages,
 * collections and sources or to run its actions, and builds the summary of an app entry. The
 * lookups accept members that are missing or of the wrong type and report them as null or nullopt,
 * so that each rule can choose its own default. The app's own role is the floor beneath the
 * others: they combine with it through std::max and can raise it but not go below it.
 */
#include "apps/access_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_value.hpp"

namespace kelm::apps {

namespace {

// A static object, so that app_sources can return a reference that outlives the call.
const nlohmann::json& empty_json_object() {
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

// The member of an object, or null.
const nlohmann::json* member_of(const nlohmann::json& value, std::string_view name) {
    // The result points into `value` and lasts only as long as that stays alive and unchanged. A
    // member holding JSON null still gives a non-null pointer.
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* named_entry(const nlohmann::json& app, std::string_view section, std::string_view name) {
    const auto* table = member_of(app, section);
    return table == nullptr ? nullptr : member_of(*table, name);
}

// A missing list and a list without a readable role both give nullopt, so callers apply one
// default to both.
std::optional<iam::Role> member_lowest_role(const nlohmann::json& value, std::string_view name) {
    const auto* m = member_of(value, name);
    return m == nullptr ? std::nullopt : lowest_role(*m);
}

std::string type_of(const nlohmann::json& value) {
    const auto* t = member_of(value, "type");
    return t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
}

// The collection a source or action names, or null.
const nlohmann::json* named_collection(const nlohmann::json& app, const nlohmann::json& item) {
    const auto* name = member_of(item, "collection");
    if (name == nullptr || !name->is_string()) return nullptr;
    return named_entry(app, "collections", name->get_ref<const std::string&>());
}

// app_action_role applies a collection's `write_roles` only to these types; a new writing type has
// to be added here to be bound by them.
bool is_collection_action(std::string_view type) {
    return type == "collection_create" || type == "collection_update" || type == "collection_delete";
}

}  // namespace

// Reads a role list as a threshold: only its lowest role counts. Entries that are not strings or
// do not parse are skipped, and if none remains the result is nullopt, as for a value that is not
// an array.
std::optional<iam::Role> lowest_role(const nlohmann::json& roles) {
    if (!roles.is_array()) return std::nullopt;
    std::optional<iam::Role> lowest;
    for (const auto& entry : roles) {
        if (!entry.is_string()) continue;
        auto role = iam::Role::parse(entry.get_ref<const std::string&>());
        if (role && (!lowest || *role < *lowest)) lowest = role;
    }
    return lowest;
}

iam::Role app_role(const nlohmann::json& app) {
    return member_lowest_role(app, "roles").value_or(iam::Role::Viewer);
}

// An element can narrow access but not widen it: a role of its own below `inherited` has no
// effect.
iam::Role element_role(iam::Role inherited, const nlohmann::json& element) {
    auto own = member_lowest_role(element, "roles");
    return own ? std::max(*own, inherited) : inherited;
}

iam::Role page_role(const nlohmann::json& app, const nlohmann::json& page) {
    return element_role(app_role(app), page);
}

// Remembers each answer, nullopt for an unknown action included, so the steps of a sequence are
// walked once per name. A stored role is not recomputed if the app changes afterwards.
std::optional<iam::Role> ActionRoles::of(std::string_view action) {
    if (const auto it = known_.find(action); it != known_.end()) return it->second;
    const auto role = app_action_role(app_, action);
    known_.emplace(std::string(action), role);
    return role;
}

iam::Role collection_read_role(const nlohmann::json& app, const nlohmann::json& collection) {
    return std::max(app_role(app), member_lowest_role(collection, "read_roles").value_or(iam::Role::Viewer));
}

std::optional<iam::Role> app_source_role(const nlohmann::json& app, std::string_view source) {
    const auto* def = named_entry(app, "sources", source);
    // Nullopt means that there is no such source, which callers can tell from a source open to the
    // lowest role.
    if (def == nullptr) return std::nullopt;
    iam::Role floor = app_role(app);
    if (!def->is_object() || def->empty()) return floor;
    auto own = member_lowest_role(*def, "roles");
    // Roles set on the source replace the default of its type: Viewer on a "flow" source undercuts
    // the Operator default below, though not the app's floor.
    if (own) return std::max(*own, floor);
    auto type = type_of(*def);
    iam::Role fallback = iam::Role::Viewer;
    if (type == "flow" || type == "dead_letters") {
        fallback = iam::Role::Operator;
    } else if (type == "collection") {
        // Without roles of its own, a source follows its collection's `read_roles`; if the
        // collection is not found, Viewer stays.
        if (const auto* coll = named_collection(app, *def))
            fallback = member_lowest_role(*coll, "read_roles").value_or(iam::Role::Viewer);
    }
    return std::max(fallback, floor);
}

std::optional<iam::Role> app_action_role(const nlohmann::json& app, std::string_view action, std::uint8_t depth) {
    const auto* def = named_entry(app, "actions", action);
    if (def == nullptr) return std::nullopt;
    iam::Role floor = app_role(app);
    // An action without a usable definition still needs Operator, unlike a source, which falls
    // back to the floor alone.
    if (!def->is_object() || def->empty()) return std::max(iam::Role(iam::Role::Operator), floor);
    auto type = type_of(*def);
    iam::Role fallback = type == "lookup_upsert" || type == "lookup_delete" ? iam::Role::Editor : iam::Role::Operator;
    iam::Role r = std::max(member_lowest_role(*def, "roles").value_or(fallback), floor);
    if (is_collection_action(type)) {
        // The collection's writers bound every action on it, whatever the
        // action's own roles say.
        if (const auto* coll = named_collection(app, *def))
            if (auto w = member_lowest_role(*coll, "write_roles")) r = std::max(r, *w);
    }
    // A sequence needs the highest role among its steps. The depth bound ends the recursion even
    // when a sequence names itself: starting at 0, steps are followed at depths 0 and 1, and a
    // sequence reached at depth 2 counts with its own role only.
    if (type == "sequence" && depth < 2) {
        const auto* steps = member_of(*def, "steps");
        if (steps != nullptr && steps->is_array()) {
            for (const auto& step : *steps) {
                if (!step.is_string()) continue;
                // A step naming no known action gives nullopt and leaves the role as it is.
                if (auto s = app_action_role(app, step.get_ref<const std::string&>(), depth + 1)) r = std::max(r, *s);
            }
        }
    }
    return r;
}

std::string app_id_of(const nlohmann::json& app) {
    const auto* id = member_of(app, "id");
    return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

std::string app_slug_of(const nlohmann::json& app) {
    const auto* slug = member_of(app, "slug");
    // An empty slug counts as missing and gives way to the id, which may itself be empty.
    if (slug != nullptr && slug->is_string() && !slug->get_ref<const std::string&>().empty())
        return slug->get<std::string>();
    return app_id_of(app);
}

const nlohmann::json& app_sources(const nlohmann::json& app) {
    const auto* sources = member_of(app, "sources");
    return sources != nullptr && sources->is_object() ? *sources : empty_json_object();
}

nlohmann::json app_summary(const AppEntry& entry) {
    // Title, description, icon and colour come from the draft, so edits show here before they are
    // published.
    const auto& draft = entry.draft;
    auto copy_or_null = [](const nlohmann::json* v) { return v != nullptr ? *v : nlohmann::json(nullptr); };
    const auto* title = member_of(draft, "title");
    const nlohmann::json* primary = nullptr;
    if (const auto* theme = member_of(draft, "theme")) primary = member_of(*theme, "primary");
    // `dirty` is also true for an app that was never published; the check for `published` comes
    // first, so the comparison never reads an empty optional.
    return {
        {"id", entry.id},
        {"slug", entry.slug},
        {"title", title != nullptr && title->is_string() ? title->get<std::string>() : std::string()},
        {"description", copy_or_null(member_of(draft, "description"))},
        {"icon", copy_or_null(member_of(draft, "icon"))},
        {"primary", copy_or_null(primary)},
        {"published", entry.published.has_value()},
        {"dirty", !entry.published || !core::json_equal(*entry.published, draft)},
        {"rev", entry.rev},
        {"published_rev", entry.published_rev},
        {"updated_at", entry.updated_at},
        {"updated_by", entry.updated_by},
        {"published_at", entry.published_at ? nlohmann::json(*entry.published_at) : nlohmann::json(nullptr)},
        {"published_by", entry.published_by ? nlohmann::json(*entry.published_by) : nlohmann::json(nullptr)},
    };
}

}  // namespace kelm::apps
