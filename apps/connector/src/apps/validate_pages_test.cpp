/*
 * Pins down how an app definition's page list, page links and navigation are checked. Small JSON
 * defaults are overlaid with a merge patch, so a case spells out just what differs from a plain
 * app. The table tests hand a label, the resulting definition and the expected findings, as path
 * and message, to a shared helper, while the path rule is tested by direct calls. Several cases
 * depend on page order, because a path derived from an id becomes known later than the ids
 * themselves.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/validate_components.hpp"
#include "apps/validate_test_support.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::J;

// Must match the reported text letter for letter; several cases share it, so a change of wording
// is made once here.
const std::string kPathRule = "path is `/` or `/segment[/segment]` with lower-case letters, digits, '-' and '_'";
const std::string kHrefRule = "href must be https://…, http://…, mailto:…, tel:…, a /path or a ${…} template";

// The patch goes in last and follows JSON Merge Patch: objects merge member by member, lists and
// plain values replace what was there, and a null removes the member. `pages` may be any JSON
// value, which lets a case pass the string "x" instead of a list.
json app_of(json pages, const json& patch = json::object()) {
    json app = {{"id", "demo"}, {"title", "Demo"}, {"pages", std::move(pages)}};
    app.merge_patch(patch);
    return app;
}

// Sets no `path`, so a page made without a patch gets the one derived from its id: "orders"
// becomes "/orders". A `components` list in the patch replaces the empty one as a whole.
json page(std::string_view id, const json& patch = json::object()) {
    json p = {{"id", id}, {"title", "T"}, {"components", json::array()}};
    p.merge_patch(patch);
    return p;
}

TEST(AppPageChecks, PagePathRule) {
    for (std::string_view ok : {"/", "/orders", "/orders/open", "/a-b_c/9"}) EXPECT_TRUE(is_page_path(ok)) << ok;
    // One letter over the limit: a segment may have 48 characters, not counting the slash.
    const std::string long_segment = "/" + std::string(49, 'a');
    // The literals are wrapped in std::string because a braced list in a range-for needs one
    // element type, and `long_segment` is a std::string. "/-a" is refused as a segment must start
    // with a letter or digit.
    for (const std::string& bad :
         {std::string(), std::string("orders"), std::string("/orders/"), std::string("//orders"),
          std::string("/Orders"), std::string("/a//b"), std::string("/-a"), long_segment})
        EXPECT_FALSE(is_page_path(bad)) << bad;
    EXPECT_TRUE(is_page_path("/" + std::string(48, 'a')));
}

TEST(AppPageChecks, PagesIdsAndPaths) {
    auto many = json::array();
    // Runs from p0 to p50, which makes 51 pages, one more than allowed.
    for (int i = 0; i < 51; ++i) many.push_back(page(fmt::format("p{}", i)));
    // Breaks the page beyond the limit, so its own finding proves that checking goes on after the
    // "at most 50 pages" error.
    many[50].erase("title");
    // Path derivation explains most pairs of findings. "Bad" has no path, so "/Bad" is checked too
    // and fails for its capital letter. A page without an id ends up at "/", which then collides
    // with page b. An empty path that is given counts as given: it is refused, not replaced by
    // "/a".
    testing::expect_cases({
        {"no pages", app_of(json::array()), {{"pages", "an app needs at least one page"}}},
        {"pages that are not a list, the navigation still checked",
         app_of("x", J(R"({"navigation": {"home": "x"}})")),
         {{"pages", "'pages' must be a list"},
          {"pages", "an app needs at least one page"},
          {"navigation.home", "unknown page 'x'"}}},
        {"51 pages: one error, every page checked",
         app_of(many),
         {{"pages", "at most 50 pages"}, {"pages[50]", "a page is missing the required field 'title'"}}},
        {"a duplicate id and its derived path",
         app_of(json::array({page("orders"), page("orders")})),
         {{"pages[1].id", "duplicate page id 'orders'"}, {"pages[1].path", "duplicate page path '/orders'"}}},
        {"a derived path taken by a later explicit one",
         app_of(json::array({page("orders"), page("list", {{"path", "/orders"}})})),
         {{"pages[1].path", "duplicate page path '/orders'"}}},
        {"a bad id without path gets both",
         app_of(json::array({page("Bad")})),
         {{"pages[0].id", "page ids are lower-case letters, digits, '-' and '_' (max 48)"},
          {"pages[0].path", kPathRule}}},
        {"an empty path is checked as given",
         app_of(json::array({page("a", {{"path", ""}}), page("b", {{"path", "/"}})})),
         {{"pages[0].path", kPathRule}}},
        {"a page that is not an object",
         app_of(json::array({page("a"), 5})),
         {{"pages[1]", "a page must be an object"}}},
        {"a page without id gets the path '/'",
         app_of(json::array({J(R"({"title": "T", "components": []})"), page("b", {{"path", "/"}})})),
         {{"pages[0]", "a page is missing the required field 'id'"}, {"pages[1].path", "duplicate page path '/'"}}},
        {"page icon and params",
         app_of(json::array({page("a", J(R"({"icon": "no icon", "params": {"Bad": {"type": "float"},
             "good": {"type": "date", "default": "2026-01-01"}, "x": 1}})"))})),
         {{"pages[0].icon", "icon must be a lucide icon name such as `printer` or `chart-line`"},
          {"pages[0].params.Bad", "param names are lower-case letters, digits, '-' and '_'"},
          {"pages[0].params.Bad.type", "'type' must be one of string, number, boolean, date"},
          {"pages[0].params.x", "a page param must be an object"}}},
    });
}

TEST(AppPageChecks, LinksReachPagesByIdOrPath) {
    // The extra pair of braces makes `components` a list holding one link object; without it the
    // value would be the object itself.
    auto link_to = [](std::string_view target) {
        return page("home", {{"components", {{{"id", "l"}, {"type", "link"}, {"label", "Go"}, {"page", target}}}}});
    };
    // Ids of all pages are known before any component is checked, but a derived path only once its
    // page has been reached. So "/reports" fails from the page before and works from the page
    // after, while an explicit path works in both directions. "Home" is not a valid id and
    // therefore stays out of the declared list, which ends up blank.
    testing::expect_cases({
        {"a later page by its derived path is not known yet",
         app_of(json::array({link_to("/reports"), page("reports")})),
         {{"pages[0].components[0].page", "unknown page '/reports' (use a page id or path; declared: home, reports)"}}},
        {"a later page by id", app_of(json::array({link_to("reports"), page("reports")})), {}},
        {"a later page by its explicit path",
         app_of(json::array({link_to("/reports"), page("reports", {{"path", "/reports"}})})),
         {}},
        {"no valid page id to list",
         app_of(json::array(
             {page("Home", {{"path", "/"},
                            {"components", {{{"id", "l"}, {"type", "link"}, {"label", "Go"}, {"page", "x"}}}}})})),
         {{"pages[0].id", "page ids are lower-case letters, digits, '-' and '_' (max 48)"},
          {"pages[0].components[0].page", "unknown page 'x' (use a page id or path; declared: )"}}},
        {"an earlier page by its derived path", app_of(json::array({page("reports"), link_to("/reports")})), {}},
    });
}

TEST(AppPageChecks, Navigation) {
    // The second page's path differs from its id, so the cases can tell a match by id from a match
    // by path.
    const json pages = json::array({page("home"), page("secret", {{"hidden", true}, {"path", "/hidden"}})});
    // Parses the text first, so "[]" arrives as a real list and replaces the whole `navigation`
    // value.
    auto nav = [&](std::string_view navigation) { return app_of(pages, {{"navigation", J(navigation)}}); };
    // Unlike links, menu targets match ids alone: "/hidden" is a declared path and still unknown
    // here. Findings add up within one item: having both `page` and `href` is an error, and each
    // of the two is still checked by itself. Even an empty `params` object counts as present and
    // needs `page`.
    testing::expect_cases({
        {"home and items by id, a hidden page included",
         nav(R"({"style": "top", "home": "home", "items": [{"label": "A", "page": "secret", "params": {"x": 1}},
             {"label": "B", "href": "${app.url}"}, {"label": "C", "href": "mailto:a@b.c"}]})"),
         {}},
        {"a page path is not a menu target",
         nav(R"({"home": "/hidden", "items": [{"label": "A", "page": "/hidden"}]})"),
         {{"navigation.home", "unknown page '/hidden'"}, {"navigation.items[0].page", "unknown page '/hidden'"}}},
        {"both page and href, each still checked",
         nav(R"({"items": [{"label": "A", "page": "nope", "href": "javascript:void"}]})"),
         {{"navigation.items[0]", "give `page` (a page of this app) or `href` (an address), not both"},
          {"navigation.items[0].page", "unknown page 'nope'"},
          {"navigation.items[0].href", kHrefRule}}},
        {"neither, params without page, a protocol-relative href",
         nav(R"({"items": [{"label": "A"}, {"label": "B", "href": "//evil", "params": {}}]})"),
         {{"navigation.items[0]", "a navigation item needs `page` (a page of this app) or `href` (an address)"},
          {"navigation.items[1].href", kHrefRule},
          {"navigation.items[1].params", "params are page parameters: they need `page`"}}},
        {"templates, conditions and icons of an item",
         nav(R"({"items": [{"label": "${row.x}", "page": "home", "visible_when": "a ==", "icon": "no icon"}, 3]})"),
         {{"navigation.items[0].label", "`${row…}` is not available here (use params, user, app, now)"},
          {"navigation.items[0].visible_when", "`==` needs one value on each side, e.g. `${params.view} == sales`"},
          {"navigation.items[0].icon", "icon must be a lucide icon name such as `printer` or `chart-line`"},
          {"navigation.items[1]", "a navigation item must be an object"}}},
        {"navigation that is not an object",
         nav("[]"),
         {{"navigation", "'navigation' must be an object"}, {"navigation", "navigation must be an object"}}},
        {"a wrong style", nav(R"({"style": "left"})"), {{"navigation.style", "'style' must be one of sidebar, top"}}},
    });
}

}  // namespace
}  // namespace kelm::apps
