/*
 * Pins down how the access rules turn small JSON definitions into roles, and how an app entry
 * becomes a row of the apps list. The role tests are mostly tables that pair a definition, or one
 * key of a shared definition, with the role expected, and a failure prints the case's label or
 * key. The shared definitions are then copied with the app's own `roles` set, to show that the
 * app's requirement is a floor under its sources and actions. The cases rest on the order viewer,
 * operator, editor, admin.
 */
#include "apps/access_rules.hpp"

#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"

namespace kelm::apps {
namespace {

using iam::Role;
using nlohmann::json;
using testing::J;

// A list counts by its lowest role, and the page and the app combine to the higher of their two:
// an operator app with a page naming admin and editor needs editor, while a page naming viewer
// leaves operator. Unknown names and wrong types leave the app at viewer and add nothing on the
// page.
TEST(AppAccessRules, AppAndPageRoles) {
    struct Case {
        std::string label;
        json app;
        json page;
        Role app_expected;
        Role page_expected;
    };
    const std::vector<Case> cases = {
        {"trimmed, case ignored, lowest counts", J(R"({"roles": ["Operator ", "VIEWER"]})"), J("{}"), Role::Viewer,
         Role::Viewer},
        {"no entry names a role", J(R"({"roles": ["boss", 7]})"), J(R"({"roles": ["boss", 7]})"), Role::Viewer,
         Role::Viewer},
        {"a page cannot lower the app", J(R"({"roles": ["operator"]})"), J(R"({"roles": ["viewer"]})"), Role::Operator,
         Role::Operator},
        {"a page raises the app", J(R"({"roles": ["operator"]})"), J(R"({"roles": ["admin", "editor"]})"),
         Role::Operator, Role::Editor},
        {"roles not a list", J(R"({"roles": "admin"})"), J("{}"), Role::Viewer, Role::Viewer},
        {"definition not an object", J("[1]"), J("5"), Role::Viewer, Role::Viewer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_role(c.app), c.app_expected) << c.label;
        EXPECT_EQ(page_role(c.app, c.page), c.page_expected) << c.label;
    }
    // The stricter role is placed once on each side, since a function that returned just one of
    // its inputs would still pass one of these checks.
    EXPECT_EQ(element_role(Role::Editor, J(R"({"roles": ["viewer"]})")), Role::Editor);
    EXPECT_EQ(element_role(Role::Viewer, J(R"({"roles": ["admin"]})")), Role::Admin);
}

// Own `roles` take the place of what the kind asks: `dl` needs operator but `dl_viewer` just
// viewer, and `secret_own` drops from the collection's editor to operator. Kind names match by
// exact case, so `Flow` gives viewer where `flow` gives operator. A declared source with unusable
// content still has a role; an undeclared key gives none, which must stay distinct from viewer.
TEST(AppAccessRules, SourceRolesByKindAndOwnRoles) {
    const json app = J(R"({
        "collections": {"secret": {"read_roles": ["editor"]}, "open": {}},
        "sources": {
            "dl": {"type": "dead_letters"},
            "dl_viewer": {"type": "dead_letters", "roles": ["viewer"]},
            "flow": {"type": "flow", "flow": "x"},
            "flow_viewer": {"type": "flow", "roles": ["viewer"]},
            "secret": {"type": "collection", "collection": "secret"},
            "secret_own": {"type": "collection", "collection": "secret", "roles": ["operator"]},
            "open": {"type": "collection", "collection": "open"},
            "undeclared": {"type": "collection", "collection": "nope"},
            "cases": {"type": "cases"},
            "Typed": {"type": "Flow"},
            "empty": {},
            "text": "flow"
        }})");
    struct Case {
        std::string source;
        std::optional<Role> expected;
    };
    const std::vector<Case> cases = {
        {"dl", Role::Operator},        {"dl_viewer", Role::Viewer},  {"flow", Role::Operator},
        {"flow_viewer", Role::Viewer}, {"secret", Role::Editor},     {"secret_own", Role::Operator},
        {"open", Role::Viewer},        {"undeclared", Role::Viewer}, {"cases", Role::Viewer},
        {"Typed", Role::Viewer},       {"empty", Role::Viewer},      {"text", Role::Viewer},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_source_role(app, c.source), c.expected) << c.source;

    json raised = app;
    // The brace list becomes a JSON array, so this sets `["editor"]` and not a plain string, which
    // would count as no list.
    raised["roles"] = {"editor"};
    EXPECT_EQ(app_source_role(raised, "dl_viewer"), Role::Editor);
    EXPECT_EQ(app_source_role(raised, "empty"), Role::Editor);
    EXPECT_EQ(app_source_role(J("{}"), "x"), std::nullopt);
}

// Own `roles` replace the default of a flow or a lookup upsert, but not a collection's
// `write_roles`: `upsert_viewer` falls to viewer while `create_viewer` stays at editor. A sequence
// needs the strictest of its steps: `decide` joins operator from `record` with editor from `book`
// and passes over the unknown name and the number. `self` and `loop` name themselves, so the walk
// has to be bounded to end at all.
TEST(AppAccessRules, ActionRolesWithFloorsAndSequences) {
    const json app = J(R"({
        "collections": {"visits": {"write_roles": ["editor"]}, "plain": {}, "ops": {"write_roles": ["operator"]}},
        "actions": {
            "text": "flow",
            "empty": {},
            "create_viewer": {"type": "collection_create", "collection": "visits", "roles": ["viewer"]},
            "delete_plain": {"type": "collection_delete", "collection": "plain"},
            "case": {"type": "case", "op": "assign"},
            "approval": {"type": "approval", "decision": "approve"},
            "upsert": {"type": "lookup_upsert", "table": "t"},
            "upsert_viewer": {"type": "lookup_upsert", "table": "t", "roles": ["viewer"]},
            "flow_viewer": {"type": "flow", "roles": ["viewer"]},
            "untyped": {"label": "x"},
            "record": {"type": "collection_update", "collection": "ops"},
            "book": {"type": "lookup_upsert", "table": "t"},
            "decide": {"type": "sequence", "steps": ["record", "book", "missing", 4]},
            "loop": {"type": "sequence", "steps": ["loop", "inner"]},
            "inner": {"type": "sequence", "steps": ["deep"]},
            "deep": {"type": "sequence", "steps": ["admin_only"]},
            "admin_only": {"type": "flow", "roles": ["admin"]},
            "self": {"type": "sequence", "steps": ["self"]}
        }})");
    struct Case {
        std::string action;
        std::optional<Role> expected;
    };
    const std::vector<Case> cases = {
        {"text", Role::Operator},
        {"empty", Role::Operator},
        // The collection's writers bind the action whatever its own roles say.
        {"create_viewer", Role::Editor},
        {"delete_plain", Role::Operator},
        {"case", Role::Operator},
        {"approval", Role::Operator},
        {"upsert", Role::Editor},
        {"upsert_viewer", Role::Viewer},
        {"flow_viewer", Role::Viewer},
        {"untyped", Role::Operator},
        {"decide", Role::Editor},
        // loop -> inner -> deep is followed; deep's own step lies three levels down.
        {"loop", Role::Operator},
        {"inner", Role::Admin},
        {"self", Role::Operator},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_action_role(app, c.action, 0), c.expected) << c.action;

    json raised = app;
    raised["roles"] = {"editor"};
    EXPECT_EQ(app_action_role(raised, "text", 0), Role::Editor);
    EXPECT_EQ(app_action_role(raised, "flow_viewer", 0), Role::Editor);
}

// An empty or non-string slug gives way to the id, and without a usable id the result is "".
TEST(AppAccessRules, IdSlugAndSources) {
    EXPECT_EQ(app_id_of(J(R"({"id": "a"})")), "a");
    EXPECT_EQ(app_id_of(J(R"({"id": 5})")), "");
    EXPECT_EQ(app_slug_of(J(R"({"id": "a", "slug": ""})")), "a");
    EXPECT_EQ(app_slug_of(J(R"({"id": "a", "slug": "b"})")), "b");
    EXPECT_EQ(app_slug_of(J(R"({"slug": 5})")), "");
    EXPECT_EQ(app_sources(J(R"({"sources": {"x": {}}})")), J(R"({"x": {}})"));
    // An empty object and null are unequal in this library, so these checks also fix the type that
    // callers get.
    EXPECT_EQ(app_sources(J(R"({"sources": []})")), json::object());
    EXPECT_EQ(app_sources(J("null")), json::object());
}

// The first entry was never published, which makes it dirty with null publication fields. Its slug
// is not in the draft, so the row must take it from the entry. A missing title becomes "", while
// the description is passed on whatever its type, here the number 4.
TEST(AppAccessRules, SummaryRows) {
    AppEntry never;
    never.id = "orders";
    never.slug = "order-desk";
    never.draft = J(R"({"id": "orders", "icon": "box", "theme": {"primary": "#112233"}, "description": 4})");
    never.rev = 3;
    never.updated_at = 1700000000000;
    never.updated_by = "ana";
    EXPECT_EQ(app_summary(never), J(R"({"id": "orders", "slug": "order-desk", "title": "", "description": 4,
        "icon": "box", "primary": "#112233", "published": false, "dirty": true, "rev": 3, "published_rev": 0,
        "updated_at": 1700000000000, "updated_by": "ana", "published_at": null, "published_by": null})"));

    // The copy keeps `rev` at 3, equal to `published_rev` below. Draft and published differ just
    // in the written order of members, which parsed objects do not keep, so the row is not dirty.
    AppEntry same = never;
    same.draft = J(R"({"title": "Orders", "n": 1})");
    same.published = J(R"({"n": 1, "title": "Orders"})");
    same.published_rev = 3;
    same.published_at = 1700000000001;
    same.published_by = "bo";
    auto row = app_summary(same);
    EXPECT_EQ(row["dirty"], false);
    EXPECT_EQ(row["published"], true);
    EXPECT_EQ(row["title"], "Orders");
    EXPECT_EQ(row["description"], nullptr);
    EXPECT_EQ(row["primary"], nullptr);
    EXPECT_EQ(row["published_at"], 1700000000001);
    EXPECT_EQ(row["published_by"], "bo");

    // 1 and 1.0 are different definitions.
    same.published = J(R"({"n": 1.0, "title": "Orders"})");
    // The library's `==` takes 1 and 1.0 as equal, and both revisions are still 3, so neither
    // comparison alone could give this result.
    EXPECT_EQ(app_summary(same)["dirty"], true);
}

}  // namespace
}  // namespace kelm::apps
