/*
 * Builds the payload for one caller by copying the app definition and cutting it down by role.
 * Pages are trimmed first, each handing its required role down to its components, and the
 * navigation is then made from the pages that survived, so it cannot point at a dropped one.
 * Sources and actions stay listed with an `allowed` flag, while unreadable collections are left
 * out. The action roles are shared through a thread-local pointer that is set for the length of
 * one build, so a build has to stay on one thread.
 */
#include "apps/runtime/runtime_view.hpp"

#include <string>
#include <utility>
#include <vector>

#include "apps/access_rules.hpp"
#include "apps/form_schema.hpp"
#include "apps/runtime/json_members.hpp"

namespace kelm::apps::runtime {
namespace {

using nlohmann::json;

// No required role means refusal, even for an admin: a component whose source name resolves to no
// role is dropped rather than shown.
bool reaches(iam::Role caller, std::optional<iam::Role> required) {
    return required && caller >= *required;
}

// The roles of the definition whose view is being built on this thread.
thread_local ActionRoles* view_roles = nullptr;

// Publishes the roles for the current scope and puts the previous pointer back on every exit,
// exceptions included, so nested builds on one thread restore each other. The ActionRoles must
// outlive the scope, and a copy would restore twice.
class ViewRolesScope {
public:
    explicit ViewRolesScope(ActionRoles& roles) : previous_(std::exchange(view_roles, &roles)) {}
    ~ViewRolesScope() { view_roles = previous_; }
    ViewRolesScope(const ViewRolesScope&) = delete;
    ViewRolesScope& operator=(const ViewRolesScope&) = delete;

private:
    ActionRoles* previous_;
};

std::optional<iam::Role> action_role(const json& app, std::string_view action) {
    // Compares addresses, not contents: the shared roles serve only the very object they were
    // built from. An equal copy of the app, or a call outside app_runtime_view, takes the direct
    // lookup below.
    if (view_roles != nullptr && &view_roles->app() == &app) return view_roles->of(action);
    return app_action_role(app, action);
}

// A holder without a string `action` is refused for every role. Since member_of yields null for a
// missing member, callers can pass its result straight in.
bool action_allowed(const json& app, iam::Role caller, const json& holder) {
    const json* action = string_member(holder, "action");
    return action != nullptr && reaches(caller, action_role(app, action->get_ref<const std::string&>()));
}

json empty_object_schema() {
    return json{{"properties", json::object()}, {"type", "object"}};
}

bool is_hidden(const json& page) {
    // Only the boolean true hides a page; 1 or "true" does not.
    return member_of(page, "hidden") == true;
}

}  // namespace

bool page_link_allowed(const json& app, iam::Role caller, const json& target) {
    const json* page = string_member(target, "page");
    // A target without a string `page`, such as a plain `href` link, has no page role to check.
    if (page == nullptr) return true;
    const auto& p = page->get_ref<const std::string&>();
    const json& pages = member_of(app, "pages");
    if (!pages.is_array()) return false;
    for (const auto& candidate : pages) {
        if (!candidate.is_object()) continue;
        const json* id = string_member(candidate, "id");
        const json* path = string_member(candidate, "path");
        const bool matches = (id != nullptr && *id == p) || (path != nullptr && *path == p) ||
                             (id != nullptr && "/" + id->get<std::string>() == p);
        // The first matching page decides, even if a later one matches as well. A page with id
        // "admin" and path "/ops" is found by "admin", "/ops" and "/admin".
        if (matches) return caller >= page_role(app, candidate);
    }
    return false;
}

// A string `action` settles the matter alone, so a `page` on the same button is not looked at. A
// button with neither is allowed.
bool button_allowed(const json& app, iam::Role caller, const json& button) {
    if (string_member(button, "action") != nullptr) return action_allowed(app, caller, button);
    return page_link_allowed(app, caller, button);
}

void retain_allowed_buttons(const json& app, json& component, std::string_view member_name, iam::Role caller) {
    auto it = component.find(member_name);
    if (it == component.end() || !it->is_array()) return;
    // Accepted entries are moved out of the old list, which the new one then replaces. The member
    // becomes an empty list, not a missing one, when nothing passes.
    json kept = json::array();
    for (auto& entry : *it)
        if (entry.is_object() && button_allowed(app, caller, entry)) kept.push_back(std::move(entry));
    *it = std::move(kept);
}

// Recurses with trim_components_for_role, so tabs, columns and sections may nest in any order. The
// components of each entry inherit the role of the component that holds the list.
json trim_tabs_or_columns(const json& entries, const json& app, iam::Role inherited, iam::Role caller,
                          const events::EventCatalogue& catalogue) {
    json out = json::array();
    if (!entries.is_array()) return out;
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            out.push_back(entry);
            continue;
        }
        json copy = entry;
        copy["components"] = trim_components_for_role(app, member_of(entry, "components"), inherited, caller, catalogue);
        out.push_back(std::move(copy));
    }
    return out;
}

json trim_components_for_role(const json& app, const json& components, iam::Role inherited, iam::Role caller,
                              const events::EventCatalogue& catalogue) {
    json out = json::array();
    if (!components.is_array()) return out;
    for (const auto& item : components) {
        if (!item.is_object()) continue;
        // The role this component needs, worked out from its own roles and the inherited one. It
        // is also what nested components inherit.
        const iam::Role f = element_role(inherited, item);
        if (caller < f) continue;
        if (const json* source = string_member(item, "source"))
            if (!reaches(caller, app_source_role(app, source->get_ref<const std::string&>()))) continue;
        // From here the checks read `item` and the edits go to `copy`, so the definition stays
        // untouched.
        json copy = item;
        const json* type_member = string_member(item, "type");
        // A missing or non-string type becomes "", matches no branch and leaves the component as
        // it is.
        const std::string type = type_member != nullptr ? type_member->get<std::string>() : std::string();
        if (type == "form") {
            if (!action_allowed(app, caller, item)) continue;
            auto schema = resolve_form_schema(app, item, catalogue);
            if (schema) {
                copy["resolved_schema"] = std::move(schema->schema);
            } else {
                // A schema that cannot be resolved does not remove the form: it gets an empty
                // schema and the reason in `schema_error`.
                copy["resolved_schema"] = empty_object_schema();
                copy["schema_error"] = schema.error();
            }
        } else if (type == "section") {
            copy["components"] = trim_components_for_role(app, member_of(item, "components"), f, caller, catalogue);
        } else if (type == "tabs" || type == "columns") {
            // The type is also the name of the member holding the list: a "tabs" component keeps
            // its entries under `tabs`.
            copy[type] = trim_tabs_or_columns(member_of(item, type), app, f, caller, catalogue);
        } else if (type == "link") {
            if (!page_link_allowed(app, caller, item)) continue;
        } else if (type == "image") {
            // An image is worth showing without its link, so only the link members go, where a
            // `link` component is dropped whole.
            if (!page_link_allowed(app, caller, item)) {
                copy.erase("page");
                copy.erase("params");
            }
        } else if (type == "button") {
            const json& button = member_of(item, "button");
            if (!button.is_object() || !button_allowed(app, caller, button)) continue;
        } else if (type == "button_group") {
            retain_allowed_buttons(app, copy, "buttons", caller);
            // Read from the trimmed copy, not from `item`: a group whose last button was just
            // removed is left out.
            const json& buttons = member_of(copy, "buttons");
            if (!buttons.is_array() || buttons.empty()) continue;
        } else if (type == "table") {
            retain_allowed_buttons(app, copy, "row_actions", caller);
        } else if (type == "detail") {
            retain_allowed_buttons(app, copy, "actions", caller);
        } else if (type == "approvals") {
            // Both decisions must be open to the caller; approving alone is not enough to keep the
            // component.
            if (!action_allowed(app, caller, member_of(item, "approve")) ||
                !action_allowed(app, caller, member_of(item, "reject")))
                continue;
        } else if (type == "printer_board") {
            // Only the jobs part is lost here. The board's main `source` was already checked
            // above, and failing that drops the whole component.
            if (const json* jobs = string_member(item, "jobs_source"))
                if (!reaches(caller, app_source_role(app, jobs->get_ref<const std::string&>())))
                    copy.erase("jobs_source");
        }
        out.push_back(std::move(copy));
    }
    return out;
}

namespace {

json visible_pages(const json& app, iam::Role caller, const events::EventCatalogue& catalogue) {
    json pages = json::array();
    const json& all = member_of(app, "pages");
    if (!all.is_array()) return pages;
    for (const auto& page : all) {
        const iam::Role required = page_role(app, page);
        if (caller < required) continue;
        if (!page.is_object()) {
            pages.push_back(page);
            continue;
        }
        json copy = page;
        // Fills in a path only when none is given: id "orders" gives "/orders", and a page without
        // a string id gives "/".
        if (!copy.contains("path")) {
            const json* id = string_member(page, "id");
            copy["path"] = "/" + (id != nullptr ? id->get<std::string>() : std::string());
        }
        copy["components"] = trim_components_for_role(app, member_of(page, "components"), required, caller, catalogue);
        pages.push_back(std::move(copy));
    }
    return pages;
}

// Expects the already trimmed pages. A page the caller may not open and a page nobody declares
// look the same here: both are absent from `ids`.
json navigation_of(const json& app, const json& pages, iam::Role caller) {
    std::vector<std::string> ids;
    for (const auto& page : pages)
        if (const json* id = string_member(page, "id")) ids.push_back(id->get<std::string>());
    auto visible = [&](const std::string& id) { return std::ranges::find(ids, id) != ids.end(); };

    const json& given = member_of(app, "navigation");
    // Starts from the given object so that its other members survive; `items` is always rebuilt,
    // `home` only when it is unusable.
    json nav = given.is_object() ? given : json::object();
    json items = json::array();
    const json& listed = member_of(given, "items");
    if (listed.is_array()) {
        for (const auto& item : listed) {
            if (!item.is_object()) continue;
            const json* page = string_member(item, "page");
            // An item naming a page stands or falls with that page, even when it also has an
            // `href`. Without a page it needs a string `href`.
            if (page != nullptr ? !visible(page->get<std::string>()) : string_member(item, "href") == nullptr) continue;
            if (auto role = lowest_role(member_of(item, "roles")); role && caller < *role) continue;
            items.push_back(item);
        }
    } else {
        // Reached only when no list was given. An empty list is still a list and leaves the
        // navigation empty.
        for (const auto& page : pages) {
            if (is_hidden(page)) continue;
            items.push_back(
                json{{"icon", member_of(page, "icon")}, {"label", member_of(page, "title")}, {"page", member_of(page, "id")}});
        }
    }
    nav["items"] = std::move(items);

    const json* home = string_member(given, "home");
    // A hidden page may be named as home, since `ids` includes hidden pages; only the automatic
    // choice below passes over them.
    if (home == nullptr || !visible(home->get<std::string>())) {
        json chosen;
        for (const auto& page : pages) {
            if (is_hidden(page)) continue;
            chosen = member_of(page, "id");
            break;
        }
        // Falls back to a hidden page only if every page is hidden. When the first shown page
        // merely lacks an id, home stays null.
        if (chosen.is_null() && !pages.empty()) {
            bool any_shown = false;
            for (const auto& page : pages) any_shown = any_shown || !is_hidden(page);
            if (!any_shown) chosen = member_of(pages.front(), "id");
        }
        nav["home"] = std::move(chosen);
    }
    return nav;
}

// Absent names are left out instead of copied as null, and a `from` that is not an object gives
// {}.
json copied_members(const json& from, std::initializer_list<std::string_view> names) {
    json out = json::object();
    for (auto name : names)
        if (from.is_object() && from.contains(name)) out[std::string(name)] = from.at(std::string(name));
    return out;
}

}  // namespace

json app_runtime_view(const json& app, iam::Role caller, const events::EventCatalogue& catalogue) {
    ActionRoles roles(app);
    // Must stand before visible_pages, whose action checks use it. Declared after `roles`, it is
    // destroyed first, so the pointer never outlives them.
    const ViewRolesScope scope(roles);
    json view = copied_members(app, {"id", "title", "description", "icon", "theme", "roles"});
    view["slug"] = app_slug_of(app);
    json pages = visible_pages(app, caller, catalogue);
    view["navigation"] = navigation_of(app, pages, caller);
    // Moved only now, because navigation_of has to read the pages first.
    view["pages"] = std::move(pages);

    json sources = json::object();
    if (const json& all = member_of(app, "sources"); all.is_object()) {
        for (const auto& [name, source] : all.items()) {
            // Only the named members leave the definition; the rest of a source, its roles
            // included, is not sent.
            json summary = copied_members(source, {"collection", "view", "machines"});
            summary["type"] = member_of(source, "type");
            auto role = app_source_role(app, name);
            summary["allowed"] = !role || caller >= *role;
            sources[name] = std::move(summary);
        }
    }
    view["sources"] = std::move(sources);

    json actions = json::object();
    if (const json& all = member_of(app, "actions"); all.is_object()) {
        for (const auto& [name, action] : all.items()) {
            json summary = copied_members(action, {"type", "label", "success", "collection"});
            auto role = roles.of(name);
            summary["allowed"] = !role || caller >= *role;
            actions[name] = std::move(summary);
        }
    }
    view["actions"] = std::move(actions);

    json collections = json::object();
    if (const json& all = member_of(app, "collections"); all.is_object()) {
        for (const auto& [name, collection] : all.items()) {
            // Unlike sources and actions, a collection the caller may not read is not mentioned at
            // all.
            if (caller < collection_read_role(app, collection)) continue;
            auto schema = collection_schema(collection, catalogue);
            collections[name] = json{{"schema", schema ? std::move(*schema) : empty_object_schema()},
                                     {"title", member_of(collection, "title")}};
        }
    }
    view["collections"] = std::move(collections);
    return view;
}

}  // namespace kelm::apps::runtime
