/*
 * Checks the generated app operations by running add_app_operations on small inline app
 * definitions and comparing the resulting paths and schemas with literal JSON. The describe helper
 * sets up the base schemas, an in-memory event catalogue and the live nodes of the given flow, and
 * returns everything in a Described, whose accessors dig out one action or its input. Several
 * tests are tables of cases that print the case on failure. The last test exercises
 * regex_next_capture on its own.
 */
#include "apidoc/app_operations.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "apidoc/document_test_support.hpp"

namespace kelm::apidoc {
namespace {

// The expected free-form input, written out as literal JSON so that a change to the default in the
// code under test shows up as a failure.
json free_object() { return json::parse(R"({"type":"object","additionalProperties":true})"); }

// Owns the generated parts; the references that action() returns point into them, so the object
// has to stay alive while they are used.
struct Described {
    DocumentParts parts;
    // operator[] on a non-const json inserts what it does not find, so asking for an absent action
    // adds a null entry to `paths`. Compare the full list of paths before calling this.
    const json& action(const std::string& slug, const std::string& name) {
        return parts.paths["/api/apps/" + slug + "/actions/" + name]["post"];
    }
    // Returns a copy, unlike action(), so the result can be kept or compared freely.
    json input(const std::string& slug, const std::string& name) {
        return action(slug, name)["requestBody"]["content"]["application/json"]["schema"]["properties"]["input"];
    }
};

// The base schemas go in first, as they would be present before app schemas are added. With the
// default empty flow there are no nodes to be live, so a flow action described this way has no
// deployed source.
Described describe(const std::vector<std::pair<std::string, json>>& apps, const json& flow = json::object()) {
    Described out;
    base_component_schemas(out.parts.schemas);
    const auto catalogue = events::EventCatalogue::in_memory();
    add_app_operations(apps, flow, *catalogue, live_node_ids(flow), out.parts);
    return out;
}

// Covers the parts common to all operations: paths, ids, summaries, security, request body,
// responses and default roles.
TEST(AppOperations, OnePathPerActionAndSource) {
    auto d = describe({{"line-board", json::parse(R"({"id":"lb","title":"Line board",
        "actions":{"b":{"type":"noop"},"add-task":{"type":"noop","label":"Add a task"},"a":{"label":""}},
        "sources":{"s":{"type":"query"}}})")}});
    // The actions are given as b, add-task, a and come out sorted, because the JSON object keeps
    // its members in key order. This check precedes the action() calls below, which could add
    // paths.
    EXPECT_EQ(testing::member_names(d.parts.paths),
              (std::vector<std::string>{"/api/apps/line-board/actions/a", "/api/apps/line-board/actions/add-task",
                                        "/api/apps/line-board/actions/b", "/api/apps/line-board/data/s"}));
    for (const auto& [path, item] : d.parts.paths.items()) EXPECT_EQ(testing::member_names(item), std::vector<std::string>{"post"});

    const json& add = d.action("line-board", "add-task");
    // Both the slug's hyphen and the action's turn into underscores here, while the path keeps
    // `line-board` and `add-task`.
    EXPECT_EQ(add["operationId"], "app_line_board_action_add_task");
    EXPECT_EQ(add["summary"], "Add a task");
    EXPECT_EQ(add["description"], "Runs the `noop` action `add-task` of app \"Line board\".");
    EXPECT_EQ(add["tags"], json::array({"App actions"}));
    EXPECT_EQ(add["security"], json::parse(R"([{"bearerAuth":[]}])"));
    EXPECT_EQ(add["x-required-role"], "operator");
    EXPECT_EQ(add["x-audit-action"], "app.action");
    // Only flow actions carry the source key, and this one is a `noop`.
    EXPECT_FALSE(add.contains("x-kelm-loom-source"));
    EXPECT_EQ(add["requestBody"], json::parse(R"({"required":false,"content":{"application/json":{"schema":
        {"type":"object","properties":{"input":{"type":"object","additionalProperties":true}},"additionalProperties":false}}}})"));
    EXPECT_EQ(testing::member_names(add["responses"]), (std::vector<std::string>{"200", "403", "404", "422", "503"}));
    EXPECT_EQ(add["responses"]["200"], json_body("Done", json::parse(R"({"$ref":"#/components/schemas/AppActionResult"})")));
    EXPECT_EQ(add["responses"]["403"], json_body("The caller's role is below the action's", error_ref()));
    EXPECT_EQ(d.action("line-board", "a")["summary"], "");  // an empty label is still the label
    // With no label at all, the summary falls back to the app title and the action name.
    EXPECT_EQ(d.action("line-board", "b")["summary"], "Line board: b");

    // Compared as a whole, so an additional member on a data source operation, such as an audit
    // action, would fail the test.
    const json& source = d.parts.paths["/api/apps/line-board/data/s"]["post"];
    EXPECT_EQ(source, json::parse(R"({"operationId":"app_line_board_data_s","tags":["App data sources"],
        "summary":"Line board: read `s`",
        "description":"Reads the `query` data source `s` of app \"Line board\": `{rows, total, record, page, page_size, meta}`.",
        "security":[{"bearerAuth":[]}],
        "requestBody":{"required":false,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/AppDataRequest"}}}},
        "responses":{
          "200":{"description":"The source's data","content":{"application/json":{"schema":{"type":"object"}}}},
          "403":{"description":"The caller's role is below the source's","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Error"}}}},
          "404":{"description":"Unknown app or source","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Error"}}}}},
        "x-required-role":"viewer"})"));
}

// Shows three ways a role comes about: the default (operator for actions, viewer for sources), a
// stricter one due to the type (`lookup_upsert` needs editor, a `flow` source operator), and an
// explicit `roles` list, which decides for `admins` and `mine`.
TEST(AppOperations, RolesComeFromTheAccessRules) {
    auto d = describe({{"desk", json::parse(R"({"id":"desk","title":"Desk",
        "actions":{"plain":{"type":"noop"},"lookup":{"type":"lookup_upsert"},"admins":{"type":"noop","roles":["admin"]}},
        "sources":{"rows":{"type":"query"},"runs":{"type":"flow"},"mine":{"type":"query","roles":["editor"]}}})")}});
    const struct {
        std::string path;
        std::string role;
    } cases[] = {
        {"/api/apps/desk/actions/plain", "operator"}, {"/api/apps/desk/actions/lookup", "editor"},
        {"/api/apps/desk/actions/admins", "admin"},   {"/api/apps/desk/data/rows", "viewer"},
        {"/api/apps/desk/data/runs", "operator"},     {"/api/apps/desk/data/mine", "editor"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.parts.paths[c.path]["post"]["x-required-role"], c.role) << c.path;
}

// Three actions share `tasks`, so its schema has to appear once and be referenced by create and
// update. `nowhere` is not defined and `bare` has no schema; both leave the input free-form.
TEST(AppOperations, CollectionActionsPlaceTheSchemaOnce) {
    auto d = describe({{"line.board", json::parse(R"({"id":"lb","title":"T",
        "collections":{"tasks":{"schema":{"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"mine",
            "type":"object","properties":{"title":{"type":"string"}}}},
          "notes":{"schema":{"type":"object"}},"bare":{}},
        "actions":{"create":{"type":"collection_create","collection":"tasks"},
          "update":{"type":"collection_update","collection":"tasks"},
          "delete":{"type":"collection_delete","collection":"tasks"},
          "note":{"type":"collection_create","collection":"notes"},
          "unknown":{"type":"collection_create","collection":"nowhere"},
          "bare":{"type":"collection_update","collection":"bare"}}})")}});
    // The dot in the slug `line.board` becomes an underscore in the component name, so the dots
    // that remain separate its three parts.
    const json ref = json::parse(R"({"$ref":"#/components/schemas/app.line_board.tasks"})");
    const struct {
        std::string action;
        json input;
    } cases[] = {
        {"create", ref},
        {"update", json{{"allOf", json::array({ref, json::parse(R"({"type":"object",
            "properties":{"id":{"type":"string","description":"Record id"}},"required":["id"]})")})}}},
        {"delete", json::parse(R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})")},
        {"note", json::parse(R"({"$ref":"#/components/schemas/app.line_board.notes"})")},
        {"unknown", free_object()},
        {"bare", free_object()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.input("line.board", c.action), c.input) << c.action;
        const std::string collection = d.parts.paths["/api/apps/line.board/actions/" + c.action]["post"]["description"];
        // The sentence about the collection is expected in every case, including the two where no
        // schema was found.
        EXPECT_NE(collection.find(" Writes to the collection `"), std::string::npos) << c.action;
    }
    // `$schema` is gone and `$id` is no longer `mine`. The new id holds the slug with its dot,
    // unlike the component name.
    EXPECT_EQ(d.parts.schemas["app.line_board.tasks"], json::parse(R"({"$id":"urn:kelm-loom:app:line.board:tasks",
        "type":"object","properties":{"title":{"type":"string"}}})"));
    // `notes` had no `$id`, and none is added.
    EXPECT_EQ(d.parts.schemas["app.line_board.notes"], json::parse(R"({"type":"object"})"));
    // contains does not insert, so this really tells whether the component was placed; operator[]
    // would have created it.
    EXPECT_FALSE(d.parts.schemas.contains("app.line_board.bare"));
    EXPECT_TRUE(d.action("line.board", "unknown")["description"].get<std::string>().ends_with(
        " Writes to the collection `nowhere`."));
}

// The step 3 is not a string and is skipped without leaving a stray comma. For `none` the steps
// are a plain string rather than an array, so the list in the sentence stays empty.
TEST(AppOperations, SequenceNamesItsSteps) {
    auto d = describe({{"s", json::parse(R"({"title":"S","actions":{
        "go":{"type":"sequence","steps":["save",3,"notify"]},"none":{"type":"sequence","steps":"save"}}})")}});
    EXPECT_EQ(d.action("s", "go")["description"], "Runs the `sequence` action `go` of app \"S\". Runs, in order: save, notify.");
    EXPECT_EQ(d.action("s", "none")["description"], "Runs the `sequence` action `none` of app \"S\". Runs, in order: .");
}

// Params are only searched for names. `amount` appears twice, once with spaces, and gives one
// property; `${input.customer.name}` gives `customer`; `${input.alpha_1` counts although its brace
// is never closed. `user` and `secrets` placeholders add nothing.
TEST(AppOperations, FlowActionInputsFromPlaceholders) {
    const struct {
        const char* what;
        std::string params;
        json input;
    } cases[] = {
        {"three forms", R"({"a":"${input.amount}","b":"${ input.amount }","c":"${user.name}"})",
         json::parse(R"({"type":"object","properties":{"amount":{}},"additionalProperties":true})")},
        {"sorted, nested name", R"({"x":"${input.zeta} and ${input.customer.name}","y":["${input.alpha_1"]})",
         json::parse(R"({"type":"object","properties":{"alpha_1":{},"customer":{},"zeta":{}},"additionalProperties":true})")},
        {"no placeholders", R"({"a":"${secrets.key}"})", free_object()},
        {"no params", "", free_object()},
    };
    for (const auto& c : cases) {
        json action = json::parse(R"({"type":"flow","flow":"decide"})");
        // An empty string in the table means the action has no `params` member at all, which is a
        // different path from params without placeholders.
        if (!c.params.empty()) action["params"] = json::parse(c.params);
        auto d = describe({{"fin", json{{"id", "finance"}, {"title", "F"}, {"actions", {{"run", action}}}}}});
        EXPECT_EQ(d.input("fin", "run"), c.input) << c.what;
        // The source key is present even though no flow is given here, and it uses the id
        // `finance`, not the slug `fin`.
        EXPECT_EQ(d.action("fin", "run")["x-kelm-loom-source"], "app:finance/decide") << c.what;
    }
}

// Walks the outcomes of the source lookup. The record schema needs both a live matching source and
// a validate node with a type the catalogue knows; with the unknown type `nope` the call is still
// described as working, just without a schema.
TEST(AppOperations, FlowActionFindsItsDeployedSource) {
    const json app = json::parse(R"({"id":"finance","title":"F","actions":{"run":{"type":"flow","flow":"decide"}}})");
    const std::string key = "app:finance/decide";
    const std::string calls = " Calls the flow source `app:finance/decide` and waits for its result.";
    const std::string absent = " The flow source `app:finance/decide` is not deployed: the call fails until it is.";
    const struct {
        const char* what;
        std::string nodes;
        std::string sentence;
        bool record_schema;
    } cases[] = {
        {"no flow", "[]", absent, false},
        {"validated known type",
         R"([{"id":"src","type":"source","match":"app:finance/decide"},{"id":"v","type":"validate","schema":"ticket.sold"}])",
         calls, true},
        {"unknown type",
         R"([{"id":"src","type":"source","match":"app:finance/decide"},{"id":"v","type":"validate","schema":"nope"}])",
         calls, false},
        {"disabled source",
         R"([{"id":"src","type":"source","disabled":true,"match":"app:finance/decide"},{"id":"v","type":"validate","schema":"ticket.sold"}])",
         absent, false},
        {"keyed by the slug, not the id", R"([{"id":"src","type":"source","match":"app:fin/decide"}])", absent, false},
    };
    for (const auto& c : cases) {
        // The edge from `src` to `v` is the same in every case, even where those nodes do not
        // exist, so only the node list varies.
        const json flow = json::parse(R"({"nodes":)" + c.nodes + R"(,"edges":[{"from":"src","to":"v"}]})");
        // Slug and id differ on purpose: a source matching `app:fin/decide` must not be found for
        // the app whose id is `finance`.
        auto d = describe({{"fin", app}}, flow);
        const json& op = d.action("fin", "run");
        EXPECT_TRUE(op["description"].get<std::string>().ends_with(c.sentence)) << c.what << ": " << op["description"];
        // The key is expected for absent sources too, since it is set before the lookup.
        EXPECT_EQ(op["x-kelm-loom-source"], key) << c.what;
        EXPECT_EQ(op.contains("x-flow-record-schema"), c.record_schema) << c.what;
        if (c.record_schema) {
            EXPECT_EQ(op["x-flow-record-schema"], json::parse(R"({"$ref":"#/components/schemas/ticket.sold"})"));
            // The reference alone is not enough: describing the action must also have put the
            // event type's schema among the components it points to.
            EXPECT_TRUE(d.parts.schemas.contains("ticket.sold"));
        }
    }
}

// An app that is an array is skipped as a whole. In the second app, `actions` is an array and
// `sources` a string, so both are read as empty.
TEST(AppOperations, DefinitionsOfOtherShapesGiveNothing) {
    auto d = describe({{"a", json::array()}, {"b", json::parse(R"({"actions":[],"sources":"x"})")}});
    EXPECT_TRUE(d.parts.paths.empty());
}

// After `<a>` the view starts at ` x <bc><d`, and after `<bc>` at `<d`. That has no closing
// bracket, so the loop ends and the view keeps the unmatched rest.
TEST(AppOperations, NextCaptureWalksEveryMatch) {
    const re2::RE2 pattern(R"(<(\w+)>)");
    std::string_view text = "<a> x <bc><d";
    std::vector<std::string> found;
    while (auto next = regex_next_capture(text, pattern)) found.push_back(*next);
    EXPECT_EQ(found, (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(text, "<d");
}

}  // namespace
}  // namespace kelm::apidoc
