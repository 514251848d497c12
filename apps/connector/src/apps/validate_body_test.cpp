/*
 * Runs whole app definitions through validate_app and compares the findings with the exact path,
 * message and order that are expected. Most tests are tables of cases: a patch is merged into one
 * small valid app, so the findings of a case come from its patch alone. An environment passed
 * beside the table switches on the checks that need knowledge from outside, namely lookup tables,
 * deployed flows and the live catalogue. The last tests turn reports into reply bodies and check
 * that their size stays bounded.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/apps_test_support.hpp"
#include "apps/validate.hpp"
#include "core/json_writer.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::J;

// The smallest definition without findings: the three required members and one page. Its id `demo`
// turns up again in the flow names that the deployment test expects.
json base_app() {
    return J(R"({"id": "demo", "title": "Demo", "pages": [{"id": "home", "title": "Home", "components": []}]})");
}

// Merges by the JSON Merge Patch rules: objects are merged member by member, any other value
// replaces the old one whole, and null would remove a member. So `{"id": 5}` replaces the id and
// leaves title and pages as they are. A case that needs members to be missing writes its
// definition out instead.
json with(json patch) {
    auto app = base_app();
    app.merge_patch(patch);
    return app;
}

// One definition with everything the walk should say about it. Warnings default to none, so a case
// that lists only errors also asserts that no warning appears.
struct BodyCase {
    std::string label;
    json app;
    std::vector<Finding> errors;
    std::vector<Finding> warnings = {};
};

// The lists are compared whole, so a surplus finding, a missing one, a duplicate or a changed
// order fails the case. The checks do not abort the loop, and the label tells which case failed.
// With the default environment nothing is known about tables, flows or the catalogue, so the
// checks that depend on them stay silent.
void expect_findings(const std::vector<BodyCase>& cases, const AppValidationEnv& env = {}) {
    for (const auto& c : cases) {
        auto report = validate_app(c.app, env);
        EXPECT_EQ(report.errors, c.errors) << c.label;
        EXPECT_EQ(report.warnings, c.warnings) << c.label;
    }
}

// The texts are spelled out here rather than shared with the checks, so a change of wording has to
// be made in both places. The braces are part of the message and stand for themselves.
const std::string kIdRule =
    "id must be 1-48 characters: lower-case letters, digits and '-' (it is part of the flow source `app:{id}/{flow}`)";
const std::string kIconRule = "icon must be a lucide icon name such as `printer` or `chart-line`";
const std::string kLogoRule =
    "logo must be an https:// or /path URL, or a data:image (png, svg+xml, jpeg, webp) URL up to 64 KB";
const std::string kCollectionName = "collection names are lower-case letters, digits and '_' and start with a letter";
// The kinds follow the order of the table in the source checks, not the alphabet; a new kind
// changes this text too.
const std::string kSourceKinds =
    "(expected one of: flow, lookup, events, reconcile, dead_letters, printers, live, collection, cases, approvals, "
    "posting, assurance)";

// Covers the top level. The list `[1]` gives a single finding because the walk ends there, while
// the empty object goes on to the page step and gets its "at least one page" finding as well.
TEST(AppBodyChecks, ShapeIdentityTitleAndIcon) {
    // The lengths sit on both sides of each limit: 48 and 49 bytes for the id, 80 and 81 for the
    // title, 40 and 41 for the icon. The numeric id expects two findings and the numeric slug only
    // one, because a slug that is not a string skips the slug rule.
    expect_findings({
        {"a valid minimal app", base_app(), {}},
        {"a list", J("[1]"), {{"", "the app must be an object"}}},
        {"an unknown member",
         with(J(R"({"foo": 1})")),
         {{"foo",
           "unknown field 'foo' on the app (allowed: actions, collections, description, icon, id, navigation, "
           "pages, roles, slug, sources, theme, title)"}}},
        {"missing members",
         J(R"({})"),
         {{"", "the app is missing the required field 'id'"},
          {"", "the app is missing the required field 'title'"},
          {"", "the app is missing the required field 'pages'"},
          {"pages", "an app needs at least one page"}}},
        {"an id that is a number", with(J(R"({"id": 5})")), {{"id", "'id' must be a string"}, {"id", kIdRule}}},
        {"an id starting with '-'", with(J(R"({"id": "-demo"})")), {{"id", kIdRule}}},
        {"an id with upper case", with(J(R"({"id": "Demo"})")), {{"id", kIdRule}}},
        {"an id with '_'", with(J(R"({"id": "my_app"})")), {{"id", kIdRule}}},
        {"an id ending with '-'", with(J(R"({"id": "demo-"})")), {}},
        {"an id of 48 bytes", with(json{{"id", std::string(48, 'a')}}), {}},
        {"an id of 49 bytes", with(json{{"id", std::string(49, 'a')}}), {{"id", kIdRule}}},
        {"a slug that is a number", with(J(R"({"slug": 5})")), {{"slug", "'slug' must be a string"}}},
        {"a bad slug",
         with(J(R"({"slug": "Order Desk"})")),
         {{"slug", "slug must be 1-48 characters: lower-case letters, digits and '-' (it is the URL `/apps/{slug}`)"}}},
        {"a title of 80 letters", with(json{{"title", std::string(80, 'a')}}), {}},
        {"a title of 81 letters",
         with(json{{"title", std::string(81, 'a')}}),
         {{"title", "title must be 1-80 characters"}}},
        {"a title of 27 three-byte characters",
         with(json{{"title",
                    [] {
                        std::string t;
                        // The euro sign takes three bytes in UTF-8, so 27 of them make 81 bytes,
                        // one over the limit, although a reader sees only 27 characters.
                        for (int i = 0; i < 27; ++i) t += "\u20ac";
                        return t;
                    }()}}),
         {{"title", "title must be 1-80 characters"}}},
        {"a blank title", with(J(R"({"title": "   "})")), {{"title", "title must be 1-80 characters"}}},
        {"icons that pass", with(J(R"({"icon": "chart-line"})")), {}},
        {"an icon in upper case", with(J(R"({"icon": "ChartLine"})")), {}},
        {"an empty icon", with(J(R"({"icon": ""})")), {}},
        {"an icon with '_'", with(J(R"({"icon": "chart_line"})")), {{".icon", kIconRule}}},
        {"an icon of 41 letters", with(json{{"icon", std::string(41, 'a')}}), {{".icon", kIconRule}}},
        {"an icon of 40 letters", with(json{{"icon", std::string(40, 'a')}}), {}},
    });
}

// The id `Bad` is wrong on purpose: its finding shows that the walk goes on both at the limit and
// past it.
TEST(AppBodyChecks, SizeLimitCountsCompactJson) {
    auto app = with(J(R"({"id": "Bad", "description": ""})"));
    // Measured with the description present but empty, so the quotes and the key are already
    // counted. Each `x` needs no escaping and adds exactly one byte, which lets the next line fill
    // the text up to 524,288 bytes.
    auto bytes = core::to_json_text(app).size();
    app["description"] = std::string(524'288 - bytes, 'x');
    ASSERT_EQ(core::to_json_text(app).size(), 524'288u);
    auto at_limit = validate_app(app, {});
    // The other checks still run either side of the limit.
    EXPECT_EQ(at_limit.errors, (std::vector<Finding>{{"id", kIdRule}}));

    // One byte more gives 524,289, the smallest size that is refused.
    app["description"] = app["description"].get<std::string>() + "x";
    auto over = validate_app(app, {});
    // The size finding comes first because that check runs before the identity check. 524,289
    // divided by 1024 is 512 after rounding down, hence the same figure twice in the message.
    EXPECT_EQ(over.errors,
              (std::vector<Finding>{{"", "the definition is 512 KiB; the limit is 512 KiB"}, {"id", kIdRule}}));
}

TEST(AppBodyChecks, ThemeColoursAndLogos) {
    std::string long_logo = "https://example.com/";
    long_logo.resize(65'537, 'a');
    // Among members of the wrong kind the findings come in the order of the names: mode, primary,
    // size. The numeric `primary` gets its kind finding and no colour finding. A theme that is a
    // text is reported twice, by the top-level table and by the theme check, with slightly
    // different words.
    expect_findings({
        {"upper-case hex digits and every logo form",
         with(J(R"({"theme": {"primary": "#1D4ED8", "accent": "#00ff7a", "logo": "/logo.svg", "logo_dark":
                "data:image/webp;base64,UklG", "density": "compact", "mode": "dark", "radius": "lg", "font": "mono",
                "header": "primary"}})")),
         {}},
        {"colours without '#', too short, with a blank",
         with(J(R"({"theme": {"primary": "1d4ed8a", "accent": "#1d4ed"}})")),
         {{"theme.primary", "primary must be a #rrggbb colour such as #1d4ed8"},
          {"theme.accent", "accent must be a #rrggbb colour such as #1d4ed8"}}},
        {"a colour followed by a blank",
         with(J(R"({"theme": {"primary": "#1d4ed8 "}})")),
         {{"theme.primary", "primary must be a #rrggbb colour such as #1d4ed8"}}},
        {"logos over http and https",
         with(J(R"({"theme": {"logo": "http://x/l.png", "logo_dark": "https://x/l.png"}})")),
         {}},
        {"a protocol-relative logo", with(J(R"({"theme": {"logo": "//cdn/x.png"}})")), {{"theme.logo", kLogoRule}}},
        {"a gif logo", with(J(R"({"theme": {"logo": "data:image/gif;base64,R0lG"}})")), {{"theme.logo", kLogoRule}}},
        {"an ftp logo",
         with(J(R"({"theme": {"logo_dark": "ftp://x"}})")),
         {{"theme.logo_dark",
           "logo_dark must be an https:// or /path URL, or a data:image (png, svg+xml, jpeg, webp) URL up to 64 KB"}}},
        {"an empty logo", with(J(R"({"theme": {"logo": ""}})")), {{"theme.logo", kLogoRule}}},
        {"a logo of 65,537 bytes", with(json{{"theme", {{"logo", long_logo}}}}), {{"theme.logo", kLogoRule}}},
        {"theme members of the wrong kind",
         with(J(R"({"theme": {"mode": "night", "primary": 5, "size": 1}})")),
         {{"theme.mode", "'mode' must be one of auto, light, dark"},
          {"theme.primary", "'primary' must be a string"},
          {"theme.size",
           "unknown field 'size' on theme (allowed: accent, density, font, header, logo, logo_dark, "
           "mode, primary, radius)"}}},
        {"a theme that is not an object",
         with(J(R"({"theme": "dark"})")),
         {{"theme", "'theme' must be an object"}, {"theme", "theme must be an object"}}},
    });
}

TEST(AppBodyChecks, Collections) {
    // The two names lie on either side of the length limit for collections, which is shorter than
    // the 48 of the source and action names.
    const std::string name41(41, 'a');
    const std::string name42(42, 'a');
    // An empty schema is written as `json::object()`, because bare braces in an initializer list
    // would give null. The names `_x` and `1x` are expected the other way round, since keys are
    // sorted by byte and '1' comes before '_'. The collection `Notes` holding a text shows that a
    // bad name does not hide the finding for the shape.
    expect_findings({
        {"a name of 41 letters", with(json{{"collections", {{name41, {{"schema", json::object()}}}}}}), {}},
        {"a name of 42 letters",
         with(json{{"collections", {{name42, {{"schema", json::object()}}}}}}),
         {{"collections." + name42, kCollectionName}}},
        {"names starting with '_' or a digit",
         with(J(R"({"collections": {"_x": {"schema": {}}, "1x": {"schema": {}}}})")),
         {{"collections.1x", kCollectionName}, {"collections._x", kCollectionName}}},
        {"neither schema",
         with(J(R"({"collections": {"notes": {"title": "Notes"}}})")),
         {{"collections.notes", "a collection needs `schema` (inline JSON Schema) or `schema_from_event`"}}},
        {"both schemas",
         with(J(R"({"collections": {"notes": {"schema": {}, "schema_from_event": "guest.updated"}}})")),
         {{"collections.notes", "give `schema` or `schema_from_event`, not both"}}},
        {"a shipped event type without the live catalogue",
         with(J(R"({"collections": {"guests": {"schema_from_event": "guest.updated"}}})")),
         {}},
        {"an unknown event type without the live catalogue",
         with(J(R"({"collections": {"visits": {"schema_from_event": "visit.booked"}}})")),
         {}},
        {"a record schema of type array",
         with(J(R"({"collections": {"n": {"schema": {"type": "array"}}}})")),
         {{"collections.n.schema", "a collection record is an object: use `type: object`"}}},
        {"a record schema whose type is a list",
         with(J(R"({"collections": {"n": {"schema": {"type": ["object", "null"]}, "max_records": 10}}})")),
         {}},
        {"a collection that is not an object",
         with(J(R"({"collections": {"Notes": "x"}})")),
         {{"collections.Notes", kCollectionName}, {"collections.Notes", "the collection must be an object"}}},
        {"collection members of the wrong kind",
         with(J(R"({"collections": {"n": {"schema": {}, "max_records": 0, "read_roles": []}}})")),
         {{"collections.n.max_records", "'max_records' must be an integer from 1 to 1000000"},
          {"collections.n.read_roles",
           "'read_roles' must be a non-empty list of roles (viewer, operator, editor, admin)"}}},
    });

    // The rest of the message is the schema compiler's own wording, so only the prefix is
    // compared, and the case stands outside the table. The size is asserted first because the
    // lines after it index the first error.
    auto invalid = validate_app(with(J(R"({"collections": {"n": {"schema": {"type": 5}}}})")), {});
    ASSERT_EQ(invalid.errors.size(), 1u);
    EXPECT_EQ(invalid.errors[0].path, "collections.n.schema");
    EXPECT_TRUE(invalid.errors[0].message.starts_with("not a valid JSON Schema: ")) << invalid.errors[0].message;

    AppValidationEnv live;
    // With a catalogue in the environment an unknown event type becomes an error. The first case
    // below uses the same definition that passed without findings in the table above.
    live.catalogue = events::EventCatalogue::in_memory();
    // The numeric event name counts as present, so it gets past the "needs one of the two" test
    // and is refused when the schema is looked up. That gives the second finding, at the
    // collection itself, after the kind finding at the member.
    expect_findings(
        {
            {"an unknown event type with the live catalogue",
             with(J(R"({"collections": {"visits": {"schema_from_event": "visit.booked"}}})")),
             {{"collections.visits", "unknown event type 'visit.booked' (see the event catalogue)"}}},
            {"an event name that is not text with the live catalogue",
             with(J(R"({"collections": {"visits": {"schema_from_event": 5}}})")),
             {{"collections.visits.schema_from_event", "'schema_from_event' must be a string"},
              {"collections.visits", "a collection needs `schema` or `schema_from_event`"}}},
            {"a shipped event type with the live catalogue",
             with(J(R"({"collections": {"guests": {"schema_from_event": "guest.updated"}}})")),
             {}},
        },
        live);
}

TEST(AppBodyChecks, SourcesByKind) {
    // The first case holds each of the twelve kinds once and must be free of findings; it declares
    // `notes` because the collection source refers to it. The dead letter cases show the floor
    // rule: `["admin", "viewer"]` fails on its lowest role, `["operator"]` passes, and the unknown
    // `boss` sets no floor, so only the role list is reported. In the case without `collection`
    // the declared names come out as `a, b` although they are written the other way round.
    expect_findings({
        {"every kind with its own members",
         with(J(R"({"collections": {"notes": {"schema": {}}}, "sources": {
             "a": {"type": "flow", "flow": "daily-report", "params": {"day": "${input.day}"}, "wait_ms": 1000},
             "b": {"type": "lookup", "table": "codes"},
             "c": {"type": "events", "event_type": "guest.updated", "limit": 500},
             "d": {"type": "reconcile", "view": "report", "id": "${input.id}"},
             "e": {"type": "dead_letters", "status": "open"},
             "f": {"type": "printers", "view": "jobs", "printer": "p1"},
             "g": {"type": "live", "machines": ["m1", "m2"]},
             "h": {"type": "collection", "collection": "notes", "order": {"field": "_created_at", "dir": "desc"}},
             "i": {"type": "cases", "view": "case", "id": "${input.id}", "sort": "oldest"},
             "j": {"type": "approvals", "mine": true},
             "k": {"type": "posting"},
             "l": {"type": "assurance", "view": "board", "line": "L1", "shift": "early"}}})")),
         {}},
        {"a kind in the wrong case",
         with(J(R"({"sources": {"s": {"type": "Flow", "flow": 5}}})")),
         {{"sources.s.type", "unknown source type 'Flow' " + kSourceKinds}}},
        {"a source that is a text",
         with(J(R"({"sources": {"Bad Name": "flow"}})")),
         {{"sources.Bad Name", "source names are lower-case letters, digits, '-' and '_' (max 48)"},
          {"sources.Bad Name.type", "unknown source type '' " + kSourceKinds}}},
        {"a member of another kind",
         with(J(R"({"sources": {"s": {"type": "flow", "flow": "x", "table": "t"}}})")),
         {{"sources.s.table", "unknown field 'table' on a flow source (allowed: flow, params, roles, type, wait_ms)"}}},
        {"a flow name with blanks",
         with(J(R"({"sources": {"s": {"type": "flow", "flow": "Daily Report"}}})")),
         {{"sources.s.flow", "flow must be a name like `daily-report` (lower-case letters, digits, '-' and '_')"}}},
        {"a wait out of range",
         with(J(R"({"sources": {"s": {"type": "flow", "flow": "x", "wait_ms": 999}}})")),
         {{"sources.s.wait_ms", "'wait_ms' must be an integer from 1000 to 60000"}}},
        {"machines that are not all texts",
         with(J(R"({"sources": {"s": {"type": "live", "machines": ["m1", 2, 3]}}})")),
         {{"sources.s.machines", "machines must be a list of machine ids"}}},
        {"a case view without id",
         with(J(R"({"sources": {"s": {"type": "cases", "view": "case"}}})")),
         {{"sources.s", "view `case` needs `id` (a template such as `${input.id}`)"}}},
        {"a report view without id",
         with(J(R"({"sources": {"s": {"type": "reconcile", "view": "report"}}})")),
         {{"sources.s", "view `report` needs `id` (a template such as `${input.id}`)"}}},
        {"a template reading a row",
         with(J(R"({"sources": {"s": {"type": "cases", "status": "${row.status}"}}})")),
         {{"sources.s.status", "`${row\u2026}` is not available here (use input, user, app, now)"}}},
        {"dead letters open to viewers",
         with(J(R"({"sources": {"s": {"type": "dead_letters", "roles": ["admin", "viewer"]}}})")),
         {{"sources.s.roles", "dead letters need at least the operator role"}}},
        {"dead letters for operators",
         with(J(R"({"sources": {"s": {"type": "dead_letters", "roles": ["operator"]}}})")),
         {}},
        {"dead letters with unknown role names",
         with(J(R"({"sources": {"s": {"type": "dead_letters", "roles": ["boss"]}}})")),
         {{"sources.s.roles", "'roles' must be a non-empty list of roles (viewer, operator, editor, admin)"}}},
        {"a collection source in an app without collections",
         with(J(R"({"sources": {"s": {"type": "collection", "collection": "notes"}}})")),
         {{"sources.s.collection", "unknown collection 'notes' (declared: none)"}}},
        {"a collection source without collection",
         with(J(
             R"({"collections": {"b": {"schema": {}}, "a": {"schema": {}}}, "sources": {"s": {"type": "collection"}}})")),
         {{"sources.s", "a collection source is missing the required field 'collection'"},
          {"sources.s.collection", "unknown collection '' (declared: a, b)"}}},
        {"an order with problems",
         with(J(R"({"collections": {"n": {"schema": {}}}, "sources": {"s": {"type": "collection", "collection": "n",
                   "order": {"dir": "up"}}}})")),
         {{"sources.s.order.dir", "'dir' must be one of asc, desc"},
          {"sources.s.order", "order is missing the required field 'field'"}}},
    });

    // The environment knows one table, `codes`. Source `a` uses it and stays quiet, while source
    // `b` and action `c` name tables that do not exist.
    AppValidationEnv tables;
    tables.lookup_tables = std::set<std::string>{"codes"};
    const auto lookups = with(J(R"({"sources": {"a": {"type": "lookup", "table": "codes"}, "b": {"type": "lookup",
        "table": "missing"}}, "actions": {"c": {"type": "lookup_delete", "table": "gone"}}})"));
    // The error list is empty: a table that is not there yet draws a warning and does not make the
    // definition invalid. The source's warning comes before the action's, as sources are walked
    // first.
    expect_findings({{"lookup tables known",
                      lookups,
                      {},
                      {{"sources.b.table", "lookup table 'missing' does not exist yet"},
                       {"actions.c.table", "lookup table 'gone' does not exist yet"}}}},
                    tables);
    // The same definition with no set of tables gives no findings at all, which tells "unknown"
    // apart from "none exist".
    expect_findings({{"lookup tables unknown", lookups, {}}});
}

TEST(AppBodyChecks, ActionsByType) {
    // Kept inside the test because only this table needs it; the order is that of the action
    // table.
    const std::string kTypes =
        "(expected one of: flow, collection_create, collection_update, collection_delete, lookup_upsert, "
        "lookup_delete, "
        "sequence, case, approval)";
    const std::string kLookupFloor = "lookup tables are edited by editors: roles may not go below editor";
    // Lookup edits without `roles` pass, as action `f` shows, while a list whose lowest role is
    // below editor fails even if it also names admin. A `steps` that is a text gives two findings,
    // one for its kind and one because no step was found. In the last case `save` at index 0 is
    // fine, and the sequence is refused both for listing itself and for listing `other`.
    expect_findings({
        {"every type with its own members",
         with(J(R"({"collections": {"notes": {"schema": {}}}, "actions": {
             "a": {"type": "flow", "flow": "approve", "params": {"id": "${input.id}"}, "success": "Done ${input.id}"},
             "b": {"type": "collection_create", "collection": "notes", "data": {"by": "${user.name}"}},
             "c": {"type": "collection_update", "collection": "notes", "id": "${input.id}"},
             "d": {"type": "collection_delete", "collection": "notes"},
             "e": {"type": "lookup_upsert", "table": "t", "key": "${input.key}", "values": {}, "roles": ["editor"]},
             "f": {"type": "lookup_delete", "table": "t"},
             "g": {"type": "sequence", "steps": ["a", "b"], "label": "Go"},
             "h": {"type": "case", "op": "assign", "ids": ["1"], "assignee": "${input.who}"},
             "i": {"type": "approval", "decision": "approve", "id": "${input.id}"}}})")),
         {}},
        {"an unknown type",
         with(J(R"({"actions": {"a": {"type": "email"}}})")),
         {{"actions.a.type", "unknown action type 'email' " + kTypes}}},
        {"a bad action name",
         with(J(R"({"actions": {"Go!": {"type": "flow"}}})")),
         {{"actions.Go!", "action names are lower-case letters, digits, '-' and '_' (max 48)"}}},
        {"a flow name with blanks",
         with(J(R"({"actions": {"a": {"type": "flow", "flow": "Bad Name"}}})")),
         {{"actions.a.flow", "flow must be a name like `approve` (lower-case letters, digits, '-' and '_')"}}},
        {"a case action without op",
         with(J(R"({"actions": {"a": {"type": "case", "op": "close"}, "b": {"type": "case"}}})")),
         {{"actions.a.op", "'op' must be one of assign, comment, status, link, bulk"},
          {"actions.b", "a case action is missing the required field 'op'"}}},
        {"a template reading a row",
         with(J(R"({"actions": {"a": {"type": "flow", "success": "${row.id} saved"}}})")),
         {{"actions.a.success", "`${row\u2026}` is not available here (use input, user, app, now)"}}},
        {"lookup edits opened to operators",
         with(J(R"({"actions": {"a": {"type": "lookup_upsert", "table": "t", "roles": ["operator", "admin"]}}})")),
         {{"actions.a.roles", kLookupFloor}}},
        {"lookup deletes opened to viewers",
         with(J(R"({"actions": {"a": {"type": "lookup_delete", "table": "t", "roles": ["viewer"]}}})")),
         {{"actions.a.roles", kLookupFloor}}},
        {"a collection action on an undeclared collection",
         with(J(R"({"actions": {"a": {"type": "collection_delete", "collection": "notes"}}})")),
         {{"actions.a.collection", "unknown collection 'notes' (declared: none)"}}},
        {"sequence steps: a number, then an unknown name",
         with(J(R"({"actions": {"close": {"type": "sequence", "steps": [5, "nope"]}}})")),
         {{"actions.close.steps[0]", "unknown action 'nope' (declared: close)"}}},
        {"sequence steps empty",
         with(J(R"({"actions": {"close": {"type": "sequence", "steps": []}}})")),
         {{"actions.close.steps", "a sequence needs at least one step (action names)"}}},
        {"sequence steps only numbers",
         with(J(R"({"actions": {"close": {"type": "sequence", "steps": [1, 2]}}})")),
         {{"actions.close.steps", "a sequence needs at least one step (action names)"}}},
        {"sequence steps not a list",
         with(J(R"({"actions": {"close": {"type": "sequence", "steps": "a"}}})")),
         {{"actions.close.steps", "'steps' must be a list"},
          {"actions.close.steps", "a sequence needs at least one step (action names)"}}},
        {"a sequence that lists itself and another sequence",
         with(J(R"({"actions": {"close": {"type": "sequence", "steps": ["save", "close", "other"]},
                    "other": {"type": "sequence", "steps": ["save"]}, "save": {"type": "flow"}}})")),
         {{"actions.close.steps[1]", "'close' is itself a sequence; steps must be plain actions"},
          {"actions.close.steps[2]", "'other' is itself a sequence; steps must be plain actions"}}},
    });
}

// Only flow references count, so the lookup source and the case action must leave no trace in the
// warnings. `approve` has no `flow` member and is matched by its own name, while `ship` is matched
// by the flow it names, `shipping`.
TEST(AppBodyChecks, FlowReferencesAgainstTheDeployedFlow) {
    const auto app = with(J(R"({"sources": {"report": {"type": "flow", "flow": "daily"}, "other": {"type": "lookup",
        "table": "t"}}, "actions": {"approve": {"type": "flow"}, "ship": {"type": "flow", "flow": "shipping"},
        "note": {"type": "case", "op": "comment"}}})"));
    // Builds the expected finding from the path and the match. The path of a source ends in
    // `.flow`, that of an action stops at the action's name.
    auto warning = [](std::string path, std::string match) {
        return Finding{std::move(path), "no deployed flow has a source node with `match: " + match +
                                            "`: deploy one before users call it"};
    };
    // The set is present but empty, which says that nothing is deployed, so all three references
    // are expected, the source first and then the actions by name.
    AppValidationEnv none_deployed;
    none_deployed.deployed_matches = std::set<std::string>{};
    expect_findings({{"nothing deployed",
                      app,
                      {},
                      {warning("sources.report.flow", "app:demo/daily"), warning("actions.approve", "app:demo/approve"),
                       warning("actions.ship", "app:demo/shipping")}}},
                    none_deployed);

    AppValidationEnv some_deployed;
    some_deployed.deployed_matches = std::set<std::string>{"app:demo/daily", "app:demo/approve"};
    expect_findings({{"one missing", app, {}, {warning("actions.ship", "app:demo/shipping")}}}, some_deployed);
    // With no set at all the same definition gives no warning, because nothing is known about what
    // is deployed.
    expect_findings({{"the deployed flow unknown", app, {}}});
}

// Fixes the two reply bodies byte for byte, as compact JSON with sorted keys. The same finding is
// added twice and must appear twice and count twice: the report does not merge duplicates.
TEST(AppValidationReplies, RefusedAndAcceptedBodies) {
    ValidationReport report;
    report.error("title", "title must be 1-80 characters");
    report.error_str("", "the app must be an object");
    report.error_str("", "the app must be an object");
    // A warning goes to a list of its own and leaves the number of errors at three.
    report.warn("actions.ship", "no deployed flow");
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(kInvalidDefinitionStatus, 422);
    // The first raw string has the delimiter `x` because its text contains a closing parenthesis
    // followed by a quote, in `error(s))"`, which would end a plain raw string too early.
    const std::string refused = R"x({"error":"the app definition is invalid (3 error(s))","errors":[)x"
                                R"({"message":"title must be 1-80 characters","path":"title"},)"
                                R"({"message":"the app must be an object","path":""},)"
                                R"({"message":"the app must be an object","path":""}],"ok":false,)"
                                R"("warnings":[{"message":"no deployed flow","path":"actions.ship"}]})";
    EXPECT_EQ(core::to_json_text(invalid_definition_body(report)), refused);

    ValidationReport clean;
    EXPECT_TRUE(clean.ok());
    // An accepted body carries the definition and the warnings but no `errors` member. The
    // warnings stay as an empty list instead of being left out.
    EXPECT_EQ(core::to_json_text(accepted_definition_body(J(R"({"id": "demo"})"), clean)),
              R"({"app":{"id":"demo"},"ok":true,"warnings":[]})");
}

// An app of many names that refers to unknown ones many times: each finding
// lists only the first names, and past a thousand findings the report only
// counts them, so the refusal stays small.
TEST(AppValidationReplies, ManyUnknownReferencesGiveABoundedReport) {
    json actions = json::object();
    // The two-digit numbers make the sorted order equal the numeric one; without the padding `a10`
    // would come before `a2`, and the expected list below would not match.
    for (int i = 0; i < 30; ++i) actions[fmt::format("a{:02}", i)] = {{"type", "flow"}};
    // Every one of the 1,500 steps is an unknown name, so each gives one error. The sequence is
    // itself a declared action, which makes 31 names in all.
    actions["seq"] = {{"type", "sequence"}, {"steps", json(std::vector<std::string>(1500, "gone"))}};
    const auto report = validate_app(with(json{{"actions", actions}}), {});
    ASSERT_EQ(report.errors.size(), ValidationReport::kListedErrors);
    // The report goes on counting past the point where it stops storing, so the total is still the
    // true one.
    EXPECT_EQ(report.error_count(), 1500u);
    std::string first_names;
    // The first 20 of the 31 names, `a00` to `a19`; the other 11 are only counted.
    for (int i = 0; i < 20; ++i) first_names += fmt::format("{}a{:02}", i == 0 ? "" : ", ", i);
    EXPECT_EQ(report.errors.front(),
              (Finding{"actions.seq.steps[0]", "unknown action 'gone' (declared: " + first_names + " and 11 more)"}));
    // The findings kept are the first ones: steps 0 to 999, a thousand in all.
    EXPECT_EQ(report.errors.back().path, "actions.seq.steps[999]");
    // The reply states the full count, not the number of findings it lists.
    EXPECT_EQ(invalid_definition_body(report).at("error"), "the app definition is invalid (1500 error(s))");

    // A few long names instead: the list keeps to its bytes too.
    json long_names = json::object();
    // Each name has 40,002 bytes, so the first one alone exceeds the 512 bytes allowed for a list
    // and is cut. With the sequence there are 21 names, which leaves 20 for the "more" part.
    for (int i = 0; i < 20; ++i) long_names[fmt::format("{:02}", i) + std::string(40'000, 'n')] = {{"type", "flow"}};
    long_names["seq"] = {{"type", "sequence"}, {"steps", json(std::vector<std::string>(50, "gone"))}};
    const auto long_report = validate_app(with(json{{"actions", long_names}}), {});
    std::vector<std::string> unknown;
    // The report holds other findings besides: the action names are too long, and at over 800,000
    // bytes the definition is past its size limit. Only those of the steps matter here.
    for (const auto& e : long_report.errors)
        if (e.path.starts_with("actions.seq.steps[")) unknown.push_back(e.message);
    ASSERT_EQ(unknown.size(), 50u);
    // At most 512 bytes of names and 46 bytes of fixed text around them make 558, so 600 leaves a
    // little room. A failure prints only the first 100 bytes of the message.
    for (const auto& m : unknown) EXPECT_LE(m.size(), 600u) << m.substr(0, 100);
    EXPECT_TRUE(unknown.front().ends_with(" and 20 more)")) << unknown.front().substr(0, 100);
}

}  // namespace
}  // namespace kelm::apps
