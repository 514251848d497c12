/*
 * Checks how examples are read, found and listed, with two fixture documents as the built-in table
 * and, where a test needs packages, a fixture object that installs some. Table text is read into
 * Example values, lookups choose between built-in and package examples, and the results become
 * either one full entry or a compact listing. Table defects need death tests because reading such
 * a table aborts the process. Passing the fixture table explicitly keeps the lookups independent
 * of the documents compiled into the program.
 */
#include "examples/example_catalogue.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "examples/examples_test_support.hpp"
#include "packages/package_index.hpp"

namespace kelm::examples {
namespace {

using nlohmann::json;
using test_support::example_doc;
using test_support::InstalledExamples;

// Two fixture documents standing in for the built-in table.
const std::string kPlant = core::to_json_text(example_doc("plant-modbus-deadband", "plant"));
const std::string kBoth = core::to_json_text(example_doc("both-link-tabs", "both"));
// The entries hold views into the two strings above, so the strings must be declared first and
// live as long as the table. Within one source file these constants are initialised in the order
// written.
const BuiltinText kTable[] = {{"plant-modbus-deadband", kPlant}, {"both-link-tabs", kBoth}};

TEST(LoadExamples, TableOrderAndIdsEqualTheirNames) {
    const auto examples = load_examples_from(kTable);
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_EQ(examples[0].id, "plant-modbus-deadband");
    EXPECT_EQ(examples[1].id, "both-link-tabs");
    // The program's own table reads too (it is empty until documents ship).
    EXPECT_EQ(load_examples().size(), builtin_example_table().size());
}

TEST(LoadExamplesDeathTest, ADocumentThatDoesNotReadStopsTheProgram) {
    // An example has no `tags` field. The pattern asks for the document's name, the field and the
    // position, and its `.*` leaves the wording between them open.
    const std::string unknown = R"({"id": "x", "tags": []})";
    const BuiltinText bad[] = {{"x", unknown}};
    EXPECT_DEATH(load_examples_from(bad), "example x: unknown field `tags`.* at line 1 column");
    // A complete document followed by more text must fail too, so reading may not stop at the
    // closing brace.
    const std::string with_trailing = kPlant + " x";
    const BuiltinText trailing[] = {{"plant-modbus-deadband", with_trailing}};
    EXPECT_DEATH(load_examples_from(trailing), "example plant-modbus-deadband: trailing characters");
    // This text reads well. Only the table name disagrees with the id inside it.
    const BuiltinText renamed[] = {{"plant-other", kPlant}};
    EXPECT_DEATH(load_examples_from(renamed), "example file name and id differ: plant-other and plant-modbus-deadband");
}

TEST(FindExample, BuiltinsWinAndCaseCounts) {
    // The shadow shares its id with a built-in example but has audience business instead of plant,
    // so the audience of the result tells which of the two was found.
    json shadow = example_doc("plant-modbus-deadband", "business");
    json only = example_doc("biz-only-here", "business");
    json broken = example_doc("biz-broken", "business");
    // The unknown member makes this one document unreadable. It must drop out alone, with the
    // other two examples of its package still listed.
    broken["tags"] = json::array();
    // Two active packages carry `biz-only-here` with different audiences, which shows whose copy
    // is found. The last argument makes com.c.pack inactive.
    InstalledExamples installed({{"com.a.pack", {shadow, only, broken}},
                                 {"com.b.pack", {example_doc("biz-only-here", "plant")}},
                                 {"com.c.pack", {example_doc("biz-inactive", "plant")}}},
                                {"com.c.pack"});

    EXPECT_EQ(find_example("plant-modbus-deadband", kTable)->audience, Audience::plant);
    EXPECT_EQ(builtin_example("plant-modbus-deadband", kTable)->id, "plant-modbus-deadband");
    EXPECT_FALSE(builtin_example("Plant-Modbus-Deadband", kTable).has_value());
    EXPECT_FALSE(find_example("Plant-Modbus-Deadband", kTable).has_value());
    // Ids are compared untrimmed, so a trailing space makes a different id.
    EXPECT_FALSE(find_example("plant-modbus-deadband ", kTable).has_value());
    // Of two packages, the first in name order.
    EXPECT_EQ(find_example("biz-only-here", kTable)->audience, Audience::business);
    EXPECT_FALSE(find_example("biz-inactive", kTable).has_value());
    EXPECT_FALSE(find_example("biz-broken", kTable).has_value());

    // Listing does not resolve ids as finding does: the shadowed example still appears, and
    // `biz-only-here` appears once for each of its two packages.
    const auto listed = list_examples();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [package, example] : listed) seen.emplace_back(package, example.id);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"com.a.pack", "plant-modbus-deadband"},
                                                                      {"com.a.pack", "biz-only-here"},
                                                                      {"com.b.pack", "biz-only-here"}}));
}

TEST(ListExamples, NoPackagesListsNothing) {
    InstalledExamples installed({});
    EXPECT_TRUE(list_examples().empty());
}

TEST(ExampleCatalogue, EntryFillsNeedsAndTryButNotTheFlow) {
    json doc = example_doc("plant-opcua-alarm-alert", "plant");
    // From these defaults DEVICE becomes `press-1`, SMTP_SECRET becomes `${secret:smtp_password}`,
    // and SMTP_SECRET_NAME becomes the bare `smtp_password`.
    doc["inputs"] = json::parse(R"([
        {"key": "DEVICE", "label": "Device", "kind": "text", "default": "press-1", "help": "h"},
        {"key": "SMTP_SECRET", "label": "SMTP password secret", "kind": "secret", "default": "smtp_password"}])");
    // The unknown key stands between two good texts, so the result shows both what was filled
    // before the failure and what was left after it.
    doc["needs"] = json::parse(R"({"sources": ["modbus:{{DEVICE}}: a device", "{{UNKNOWN}}", "{{DEVICE}}"],
                                   "env": ["{{SMTP_SECRET_NAME}} for mail", "{{SMTP_SECRET}}"]})");
    doc["try"] = json::parse(R"({"node": "src", "record": {"machine": {"id": "{{DEVICE}}"}}})");
    doc["flow"] = json::parse(R"({"nodes": [{"id": "c", "type": "comment"}, {"id": "src", "type": "source",
        "match": "modbus:{{DEVICE}}"}, {"id": "flag", "type": "transform"}, {"id": "live", "type": "sink"}]})");
    const json entry = example_catalogue(Example::from_value(doc).value());

    // `config` comes before `env` and `sources` by name: env is filled,
    // sources stop at the unknown key and keep their own placeholders after it.
    EXPECT_EQ(entry["needs"]["env"], json::parse(R"(["smtp_password for mail", "${secret:smtp_password}"])"));
    EXPECT_EQ(entry["needs"]["sources"], json::parse(R"(["modbus:press-1: a device", "{{UNKNOWN}}", "{{DEVICE}}"])"));
    EXPECT_EQ(entry["try"]["record"]["machine"]["id"], "press-1");
    EXPECT_EQ(entry["flow"]["nodes"][1]["match"], "modbus:{{DEVICE}}");
    // The comment node contributes no type; the others keep their node order.
    EXPECT_EQ(entry["node_types"], json::parse(R"(["source", "transform", "sink"])"));
    // `optional` and `real_only` are written out as false although the document leaves them out.
    EXPECT_EQ(entry["inputs"][0], json::parse(R"({"key": "DEVICE", "label": "Device", "kind": "text",
        "default": "press-1", "help": "h", "optional": false, "real_only": false})"));
    EXPECT_EQ(entry["runs"], json::parse(R"({"mode": "ready", "note": "Runs as is."})"));
    EXPECT_EQ(entry["audience"], "plant");
    for (const char* absent : {"mock", "lookups", "app"}) EXPECT_FALSE(entry.contains(absent)) << absent;

    // A document without needs or inputs still gives those members in their empty form, while the
    // absent optional parts are left out instead of written as null.
    const json bare = example_catalogue(Example::from_value(example_doc("x", "both")).value());
    EXPECT_EQ(bare["needs"], json::parse(R"({"sources": [], "config": "", "env": [], "mocks": []})"));
    EXPECT_EQ(bare["inputs"], json::array());
    for (const char* absent : {"mock", "lookups", "app", "try"}) EXPECT_FALSE(bare.contains(absent)) << absent;

    // The mock has no `services`, which comes back as an empty object. The app's `{{APP}}` has no
    // input and must pass through unfilled.
    json shipping = example_doc("y", "both");
    shipping["mock"] = json::parse(R"({"nodes": ["a"], "service": "s"})");
    shipping["lookups"] = json::parse(R"({"codes": {"kind": "codelist"}})");
    shipping["app"] = json::parse(R"({"id": "{{APP}}"})");
    const json full = example_catalogue(Example::from_value(shipping).value());
    EXPECT_EQ(full["mock"], json::parse(R"({"nodes": ["a"], "service": "s", "services": {}})"));
    EXPECT_EQ(full["lookups"], shipping["lookups"]);
    EXPECT_EQ(full["app"], shipping["app"]);
}

TEST(ListExamplesJson, AudienceFilterAndItems) {
    json tabs = example_doc("biz-tabs", "business");
    // Two tabs, a repeated node type and a comment node: the item should count 2 tabs and name
    // `transform` once.
    tabs["flow"] = json::parse(R"({"flows": [{"id": "a"}, {"id": "b"}], "nodes": [{"type": "source"},
        {"type": "transform"}, {"type": "transform"}, {"type": "comment"}]})");
    // `help` and `enables` are set here so that the compact item can be seen to drop them.
    tabs["inputs"] = json::parse(R"([{"key": "K", "label": "L", "kind": "number", "default": "1", "help": "h",
        "enables": ["x"]}])");
    const auto builtins = load_examples_from(kTable);
    const std::vector<PackageExample> packaged{{"com.a.pack", Example::from_value(tabs).value()}};

    struct Case {
        std::optional<std::string_view> audience;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {std::nullopt, {"plant-modbus-deadband", "both-link-tabs", "biz-tabs"}},
        {"plant", {"plant-modbus-deadband"}},
        {"PLANT", {"plant-modbus-deadband"}},
        {"Both", {"both-link-tabs"}},
        {"business", {"biz-tabs"}},
        {"nobody", {}},
    };
    // Comparing id lists checks the order as well as the filter; an audience nobody has gives an
    // empty list, not an error.
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& item : list_examples_json(builtins, packaged, c.audience)) ids.push_back(item["id"]);
        EXPECT_EQ(ids, c.ids) << (c.audience ? *c.audience : "none");
    }
    const auto items = list_examples_json(builtins, packaged, std::nullopt);
    EXPECT_TRUE(items[0]["package"].is_null());
    EXPECT_EQ(items[0]["tabs"], 0);
    EXPECT_EQ(items[2]["package"], "com.a.pack");
    EXPECT_EQ(items[2]["tabs"], 2);
    EXPECT_EQ(items[2]["node_types"], json::parse(R"(["source", "transform"])"));
    EXPECT_EQ(items[2]["inputs"], json::parse(R"([{"key": "K", "label": "L", "kind": "number", "default": "1",
        "optional": false, "real_only": false}])"));
    EXPECT_EQ(items[2]["runs"], json::parse(R"({"mode": "ready", "note": "Runs as is."})"));
    // The exact member count makes a member added to the compact item fail here until the test is
    // changed with it.
    EXPECT_EQ(items[2].size(), 10u);
}

}  // namespace
}  // namespace kelm::examples
