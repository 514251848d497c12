// The pages and navigation step of the definition walk. Page ids are all
// collected before any page's components are checked, so a control may
// name a later page by id; page paths are added page by page.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/validate_body_steps.hpp"
#include "apps/validate_components.hpp"

namespace kelm::apps {

namespace {

// The limit is also written out in the message of check_app_pages, so the two change together.
constexpr std::size_t kMaxPages = 50;

constexpr FieldSpec kPageFields[] = {field_string("id", true), field_string("path"),   field_string("title", true),
                                     field_string("icon"),     field_roles("roles"),   field_boolean("hidden"),
                                     field_object("layout"),   field_object("params"), field_list("components", true)};
constexpr std::string_view kParamTypes[] = {"string", "number", "boolean", "date"};
constexpr FieldSpec kPageParamFields[] = {field_one_of("type", kParamTypes), field_any("default")};
constexpr std::string_view kNavigationStyles[] = {"sidebar", "top"};
// `home` and `items` are optional, as the walk below returns or moves on when they are absent.
constexpr FieldSpec kNavigationFields[] = {field_one_of("style", kNavigationStyles), field_list("items"),
                                           field_string("home")};
// Neither `page` nor `href` is marked as required: an item needs exactly one of them, a rule the
// table cannot express and check_menu_item adds.
constexpr FieldSpec kMenuItemFields[] = {field_string("label", true), field_string("page"), field_string("href"),
                                         field_object("params"),      field_string("icon"), field_roles("roles"),
                                         field_string("visible_when")};
// Roles must be plain role names under the field table, so there is no template to look for in
// them.
constexpr std::string_view kMenuItemTemplateSkip[] = {"roles"};

// A malformed id is reported and not stored, so a menu item that names it is reported as an
// unknown page too. Of two equal ids the first is kept, and the error points at the later one. A
// page without an id is passed over here, because the field table reports it in check_page.
void collect_page_ids(ValidationContext& ctx, const nlohmann::json& pages) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        auto id = object_string_member(pages[i], "id");
        if (!id) continue;
        std::string path = fmt::format("pages[{}].id", i);
        if (!is_app_name(*id))
            ctx.report.error_str(path, "page ids are lower-case letters, digits, '-' and '_' (max 48)");
        else if (!ctx.page_ids.insert(*id).second)
            ctx.report.error(path, fmt::format("duplicate page id '{}'", *id));
    }
}

// A `params` member of the wrong type has had its error from the page table. A bad name does not
// end the check: its value still goes through the field table below.
void check_page_params(ValidationContext& ctx, const nlohmann::json& page, const std::string& path) {
    auto params = page.find("params");
    if (params == page.end() || !params->is_object()) return;
    // nlohmann's object keeps its members in name order.
    for (const auto& [name, value] : params->items()) {
        std::string param_path = fmt::format("{}.params.{}", path, name);
        if (!is_app_name(name))
            ctx.report.error_str(param_path, "param names are lower-case letters, digits, '-' and '_'");
        check_app_required_fields(ctx, value, param_path, "a page param", {kPageParamFields});
    }
}

// Ends early only when the page is no object; after other errors the rest is still checked, so one
// run shows as many findings as it can. The layout comes before the components because they are
// placed on the grid it gives.
void check_page(ValidationContext& ctx, const nlohmann::json& app, const nlohmann::json& page, std::size_t index) {
    std::string path = fmt::format("pages[{}]", index);
    if (check_app_required_fields(ctx, page, path, "a page", {kPageFields}) == nullptr) return;
    // With no `path`, the id "home" gives "/home". With neither member the path is "/", which is
    // well formed, so the missing id is the table's finding alone.
    std::string page_path =
        object_string_member(page, "path").value_or("/" + object_string_member(page, "id").value_or(""));
    if (!is_page_path(page_path))
        ctx.report.error_str(path + ".path",
                             "path is `/` or `/segment[/segment]` with lower-case letters, digits, '-' and '_'");
    else if (!ctx.page_paths.insert(page_path).second)
        ctx.report.error(path + ".path", fmt::format("duplicate page path '{}'", page_path));
    validate_app_icon(ctx, page, path);
    // Stays at no grid for a page without a layout, so placement members such as `start` on its
    // components draw a warning.
    GridInfo grid;
    if (auto layout = page.find("layout"); layout != page.end()) grid = check_layout(ctx, *layout, path + ".layout");
    check_page_params(ctx, page, path);
    // The role worked out from the app and the page goes down with the components, next to the
    // grid.
    iam::Role visible = page_role(app, page);
    if (auto components = page.find("components"); components != page.end())
        validate_components(ctx, *components, path + ".components", visible, grid);
}

// The checks are independent and add up: an item with an unknown page and also an `href` gets both
// findings.
void check_menu_item(ValidationContext& ctx, const nlohmann::json& item, const std::string& path) {
    if (check_app_required_fields(ctx, item, path, "a navigation item", {kMenuItemFields}) == nullptr) return;
    auto page = object_string_member(item, "page");
    auto href = object_string_member(item, "href");
    if (page && href) ctx.report.error_str(path, "give `page` (a page of this app) or `href` (an address), not both");
    // The menu names pages by id only: a path may change with the page.
    if (page && !ctx.page_ids.contains(*page))
        ctx.report.error(path + ".page", fmt::format("unknown page '{}'", *page));
    if (href && !allowed_link_scheme(*href))
        ctx.report.error_str(path + ".href",
                             "href must be https://…, http://…, mailto:…, tel:…, a /path or a ${…} template");
    if (!page && !href)
        ctx.report.error_str(path, "a navigation item needs `page` (a page of this app) or `href` (an address)");
    if (item.contains("params") && !page)
        ctx.report.error_str(path + ".params", "params are page parameters: they need `page`");
    // Each member but `roles` is searched for templates, and `visible_when` is then checked once
    // more as a condition.
    check_member_templates(ctx, item, path, kNavigationTemplateRoots, kMenuItemTemplateSkip);
    check_app_condition(ctx.report, item, "visible_when", path);
    validate_app_icon(ctx, item, path);
}

}  // namespace

// Walks the segments after the leading slash. "/a/b" tests "a", drops it with its slash, tests
// "b", finds no further slash and returns true. A double or trailing slash leaves an empty
// segment, which is_app_name then has to judge.
bool is_page_path(std::string_view path) {
    if (path == "/") return true;
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        // When no slash is left, the position is npos and substr takes the whole rest, so the last
        // segment is tested before the return below.
        if (!is_app_name(path.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

// With no pages the ids stay empty, and the navigation step that follows reports any page it names
// as unknown.
void check_app_pages(ValidationContext& ctx, const nlohmann::json& app) {
    auto pages = app.find("pages");
    if (pages == app.end() || !pages->is_array() || pages->empty()) {
        ctx.report.error_str("pages", "an app needs at least one page");
        return;
    }
    // Going over the limit adds one error and the walk still covers every page.
    if (pages->size() > kMaxPages) ctx.report.error_str("pages", "at most 50 pages");
    collect_page_ids(ctx, *pages);
    for (std::size_t i = 0; i < pages->size(); ++i) check_page(ctx, app, (*pages)[i], i);
}

// Navigation is optional and its absence is no finding. `home` is looked up among the page ids, so
// a path such as "/start" is not accepted there.
void check_app_navigation(ValidationContext& ctx, const nlohmann::json& app) {
    auto navigation = app.find("navigation");
    if (navigation == app.end()) return;
    if (check_app_required_fields(ctx, *navigation, "navigation", "navigation", {kNavigationFields}) == nullptr) return;
    if (auto home = object_string_member(*navigation, "home"); home && !ctx.page_ids.contains(*home))
        ctx.report.error("navigation.home", fmt::format("unknown page '{}'", *home));
    auto items = navigation->find("items");
    if (items == navigation->end() || !items->is_array()) return;
    for (std::size_t j = 0; j < items->size(); ++j)
        check_menu_item(ctx, (*items)[j], fmt::format("navigation.items[{}]", j));
}

// The order matters: navigation looks its pages up in page_ids, which check_app_pages fills. The
// other way round, each page it names would be unknown.
void validate_app_pages(ValidationContext& ctx, const nlohmann::json& definition) {
    check_app_pages(ctx, definition);
    check_app_navigation(ctx, definition);
}

}  // namespace kelm::apps
