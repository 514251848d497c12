/*
 * Checks the runtime view at two levels: whole apps go through app_runtime_view for different
 * roles, and single components go through trim_components_for_role in a table of cases. The roles
 * rank viewer, operator, editor, admin from lowest to highest, and most expectations sit on either
 * side of one of those steps. Definitions are written as JSON text, except for one shipped
 * example, which ties the first test to that example's content and order.
 */
#include "apps/runtime/runtime_view.hpp"

#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"
#include "apps/store/example_apps.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apps::runtime {
namespace {

using iam::Role;
using nlohmann::json;
using testing::J;

// The static shared pointer keeps the catalogue alive for the whole run, which is what makes
// returning a reference valid.
const events::EventCatalogue& catalogue() {
    static const auto shared = events::event_catalogue();
    return *shared;
}

json finance_exceptions() {
    for (auto& app : example_app_definitions())
        if (app["id"] == "finance-exceptions") return app;
    // ADD_FAILURE records the failure and goes on; the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "the example is missing";
    return json::object();
}

// Only for views whose pages all have a string id; the first entry of the result is the first
// visible page.
std::vector<std::string> page_ids(const json& view) {
    std::vector<std::string> ids;
    for (const auto& page : view["pages"]) ids.push_back(page["id"]);
    return ids;
}

TEST(RuntimeView, FinanceExceptionsForViewerAndAdmin) {
    const json app = finance_exceptions();
    const json viewer = app_runtime_view(app, Role::Viewer, catalogue());
    EXPECT_EQ(page_ids(viewer), std::vector<std::string>{"exceptions"});
    ASSERT_EQ(viewer["navigation"]["items"].size(), 1u);
    EXPECT_EQ(viewer["navigation"]["items"][0]["page"], "exceptions");
    EXPECT_EQ(viewer["navigation"]["home"], "exceptions");  // none given: the first visible page
    EXPECT_EQ(viewer["actions"]["raise"]["allowed"], false);
    EXPECT_EQ(viewer["sources"]["pending"]["allowed"], true);
    // The row action "raise" needs an operator: the viewer's table keeps none.
    const auto& run_table = viewer["pages"][0]["components"][3];
    // Guards the fixed index: if the example's components are reordered, the test stops here
    // instead of checking another component's actions.
    ASSERT_EQ(run_table["id"], "run-exceptions");
    // The table itself stays and its list is empty, not absent.
    EXPECT_EQ(run_table["row_actions"], json::array());
    EXPECT_TRUE(viewer["collections"].contains("requests"));

    const json admin = app_runtime_view(app, Role::Admin, catalogue());
    EXPECT_EQ(page_ids(admin), (std::vector<std::string>{"exceptions", "approvals", "workbench"}));
    EXPECT_EQ(admin["navigation"]["items"].size(), 3u);
    EXPECT_EQ(admin["actions"]["decide"]["allowed"], true);
    const auto& form = admin["pages"][1]["components"][1];
    ASSERT_EQ(form["type"], "form");
    EXPECT_EQ(form["resolved_schema"]["properties"]["title"]["type"], "string");
    // With a resolved schema the form must carry no error member.
    EXPECT_FALSE(form.contains("schema_error"));
    EXPECT_EQ(admin["collections"]["requests"]["title"], "Approval requests");
    // The summary holds only schema and title, so the roles that guard writing do not reach the
    // client.
    EXPECT_FALSE(admin["collections"]["requests"].contains("write_roles"));
}

TEST(RuntimeView, PagesNavigationAndHome) {
    // The app's own roles reach everything below it that names none: page, source and action all
    // end up needing an operator.
    const json app = J(R"({"id": "a", "roles": ["operator"], "pages": [{"id": "p"}],
                           "sources": {"s": {"type": "lookup"}}, "actions": {"x": {"type": "flow"}}})");
    const json viewer = app_runtime_view(app, Role::Viewer, catalogue());
    EXPECT_EQ(viewer["pages"], json::array());
    // With no pages left, home is present as null and items is an empty list.
    EXPECT_EQ(viewer["navigation"], J(R"({"home": null, "items": []})"));
    EXPECT_EQ(viewer["sources"]["s"], J(R"({"allowed": false, "type": "lookup"})"));
    EXPECT_EQ(viewer["actions"]["x"], J(R"({"allowed": false, "type": "flow"})"));

    // One item for each rule. For the editor, "secret" goes despite its `href` because its page
    // needs an admin, the bare link goes by its own roles, "orders" stays, and 7 is no object.
    const json pages = J(R"({"roles": ["editor"], "navigation": {"home": "secret", "items": [
        {"page": "secret", "href": "/x"}, {"href": "https://a", "roles": ["admin"]}, {"page": "orders"}, 7]},
        "pages": [{"id": "secret", "roles": ["admin"]}, {"id": "orders", "roles": ["viewer"]}, {"title": "none"}]})");
    const json editor = app_runtime_view(pages, Role::Editor, catalogue());
    // "orders" is opened by its own roles, and the page without roles takes the app's editor role,
    // which this caller just meets.
    ASSERT_EQ(editor["pages"].size(), 2u);
    EXPECT_EQ(editor["pages"][0]["path"], "/orders");
    // This page has neither path nor id, so its path is the slash alone.
    EXPECT_EQ(editor["pages"][1]["path"], "/");
    EXPECT_EQ(editor["pages"][0]["components"], json::array());
    EXPECT_EQ(editor["navigation"]["items"], J(R"([{"page": "orders"}])"));
    // The given home is not visible to an editor, so the first shown page takes its place; the
    // admin below keeps "secret".
    EXPECT_EQ(editor["navigation"]["home"], "orders");
    const json admin = app_runtime_view(pages, Role::Admin, catalogue());
    EXPECT_EQ(admin["navigation"]["items"].size(), 3u);
    EXPECT_EQ(admin["navigation"]["home"], "secret");

    // Without a navigation the items come from the pages. The hidden "h" is listed first but is
    // passed over both as an item and as home, and the missing icon reads as null.
    const json built = app_runtime_view(J(R"({"pages": [{"id": "h", "hidden": true}, {"id": "b", "title": "B"}]})"),
                                        Role::Viewer, catalogue());
    EXPECT_EQ(built["navigation"], J(R"({"home": "b", "items": [{"icon": null, "label": "B", "page": "b"}]})"));
    const json all_hidden =
        app_runtime_view(J(R"({"pages": [{"id": "h", "hidden": true}]})"), Role::Viewer, catalogue());
    // The one case where a hidden page is chosen as home: there is nothing else to open.
    EXPECT_EQ(all_hidden["navigation"]["home"], "h");
}

TEST(RuntimeView, NotAnObjectAndCollections) {
    // A definition that is not an object must still give every section a reader expects, only
    // empty. The plain members such as title are absent, since they are copied only when present.
    EXPECT_EQ(app_runtime_view(json::array(), Role::Admin, catalogue()),
              J(R"({"actions": {}, "collections": {}, "navigation": {"home": null, "items": []}, "pages": [],
                    "slug": "", "sources": {}})"));
    const json app = J(R"({"id": "a", "slug": "", "collections": {
        "c": {"read_roles": ["editor"], "schema": {"type": "object"}}, "bad": {"title": "B"}},
        "sources": {"rows": {"type": "collection", "collection": "c", "roles": ["viewer"]}}})");
    const json op = app_runtime_view(app, Role::Operator, catalogue());
    // An empty slug falls back to the app's id.
    EXPECT_EQ(op["slug"], "a");
    EXPECT_FALSE(op["collections"].contains("c"));
    // A collection without a schema stays listed, with the empty object schema in its place.
    EXPECT_EQ(op["collections"]["bad"], J(R"({"schema": {"properties": {}, "type": "object"}, "title": "B"})"));
    // The source's own roles decide its flag: "rows" is open to viewers although reading
    // collection "c" takes an editor.
    EXPECT_EQ(op["sources"]["rows"]["allowed"], true);
    EXPECT_EQ(op["sources"]["rows"]["collection"], "c");
    EXPECT_TRUE(app_runtime_view(app, Role::Editor, catalogue())["collections"].contains("c"));
}

// One component per rule, trimmed for each role.
TEST(TrimComponents, RulesByRole) {
    // Apart from "admin" and "ops" nothing here names roles, so the cases rest on the defaults by
    // type: the dead letters and the flow action need an operator, the lookup upsert an editor,
    // and the lookup and printer sources are open to a viewer.
    const json app = J(R"({
      "pages": [{"id": "orders"}, {"id": "admin", "path": "/ops", "roles": ["admin"]}],
      "sources": {"dl": {"type": "dead_letters"}, "open": {"type": "lookup"}, "jobs": {"type": "printers"},
                  "ops": {"type": "printers", "roles": ["operator"]}},
      "collections": {"c": {"schema": {"type": "object", "properties": {"t": {"type": "string"}}}}},
      "actions": {"edit": {"type": "lookup_upsert"}, "run": {"type": "flow"}}})");
    // One component as JSON text, the caller's role and the exact component expected back.
    struct Case {
        const char* component;
        Role role;
        const char* expected;  // null: left out
    };
    // Cases often come in pairs around one limit: the "stat" for editors is refused to an operator
    // and kept for an editor. Others show what is cut inside a kept component: for the operator
    // the button group loses "edit" and the 3 but keeps "run", and with "edit" as its only button
    // the whole group goes. A refusal for an admin means the definition itself falls short, as
    // with an undeclared source, a form without an action or an unknown page.
    const Case cases[] = {
        {R"({"type": "stat", "roles": ["editor"]})", Role::Operator, nullptr},
        {R"({"type": "stat", "roles": ["editor"]})", Role::Editor, R"({"type": "stat", "roles": ["editor"]})"},
        {R"({"type": "stat", "source": "dl"})", Role::Viewer, nullptr},
        {R"({"type": "stat", "source": "nowhere"})", Role::Admin, nullptr},
        {R"({"type": "form", "action": "edit", "schema_from": {"collection": "c"}})", Role::Operator, nullptr},
        {R"({"type": "form"})", Role::Admin, nullptr},
        {R"({"type": "form", "action": "run", "schema_from": {"collection": "x"}})", Role::Operator,
         R"({"type": "form", "action": "run", "schema_from": {"collection": "x"},
             "resolved_schema": {"type": "object", "properties": {}},
             "schema_error": "schema_from: unknown collection 'x'"})"},
        {R"({"type": "button_group", "buttons": [{"action": "edit"}, {"action": "run"}, 3]})", Role::Operator,
         R"({"type": "button_group", "buttons": [{"action": "run"}]})"},
        {R"({"type": "button_group", "buttons": [{"action": "edit"}]})", Role::Operator, nullptr},
        {R"({"type": "button", "button": {"page": "/orders"}})", Role::Viewer,
         R"({"type": "button", "button": {"page": "/orders"}})"},
        {R"({"type": "button", "button": "run"})", Role::Admin, nullptr},
        {R"({"type": "image", "page": "/ops", "params": {}, "src": "/i.png"})", Role::Editor,
         R"({"type": "image", "src": "/i.png"})"},
        {R"({"type": "link", "href": "https://x"})", Role::Viewer, R"({"type": "link", "href": "https://x"})"},
        {R"({"type": "link", "page": "missing"})", Role::Admin, nullptr},
        {R"({"type": "link", "page": "admin"})", Role::Editor, nullptr},
        {R"({"type": "approvals", "approve": {"action": "run"}})", Role::Admin, nullptr},
        {R"({"type": "approvals", "approve": {"action": "run"}, "reject": {"action": "edit"}})", Role::Operator,
         nullptr},
        {R"({"type": "printer_board", "source": "jobs", "jobs_source": "ops"})", Role::Viewer,
         R"({"type": "printer_board", "source": "jobs"})"},
        {R"({"type": "table", "source": "open", "row_actions": [{"action": "run"}, {"page": "orders"}]})",
         Role::Viewer, R"({"type": "table", "source": "open", "row_actions": [{"page": "orders"}]})"},
        {R"({"type": "detail", "actions": [{"action": "edit"}]})", Role::Editor,
         R"({"type": "detail", "actions": [{"action": "edit"}]})"},
        {R"({"type": "tabs", "tabs": [{"label": "A", "components": [{"type": "stat", "roles": ["admin"]}]},
              {"label": "B"}, "text"]})",
         Role::Operator, R"({"type": "tabs", "tabs": [{"label": "A", "components": []},
              {"label": "B", "components": []}, "text"]})"},
        {R"({"type": "columns", "columns": [{"components": 5}]})", Role::Viewer,
         R"({"type": "columns", "columns": [{"components": []}]})"},
        {R"({"type": "section", "roles": ["operator"], "components": [{"type": "stat", "source": "dl"}]})",
         Role::Operator,
         R"({"type": "section", "roles": ["operator"], "components": [{"type": "stat", "source": "dl"}]})"},
        {R"("not an object")", Role::Admin, nullptr},
    };
    for (const auto& c : cases) {
        // The inherited role is the lowest one, so a refusal comes from the component, its source,
        // its action or its page. No view is being built here, so action roles are looked up
        // directly.
        const json out = trim_components_for_role(app, json::array({J(c.component)}), Role::Viewer, c.role, catalogue());
        if (c.expected == nullptr) {
            EXPECT_EQ(out, json::array()) << c.component << " for " << c.role.as_str();
        } else {
            // Compares the whole list, so a leftover or extra member fails the case as well; the
            // message names the component and role of the failing row.
            EXPECT_EQ(out, json::array({J(c.expected)})) << c.component << " for " << c.role.as_str();
        }
    }
}

}  // namespace
}  // namespace kelm::apps::runtime
