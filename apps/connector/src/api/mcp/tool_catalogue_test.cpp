// The tool list as clients receive it: the golden list byte for byte, the
// schemas the catalogue prints whole, hints per class, shared schema
// objects, and the same bytes from any thread.
#include "api/mcp/tool_catalogue.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/mcp/args_cases.hpp"
#include "core/json_writer.hpp"
#include "kelm_testing/checkout_paths.hpp"

namespace kelm::api::mcp {
namespace {

// One entry a line, as the golden file keeps them for readable diffs.
std::string list_text(const std::vector<ToolEntry>& tools) {
    // An entry is followed by a comma and newline unless it is the last, which gets a bare
    // newline. Two entries A and B give "[\nA,\nB\n]\n", and an empty list gives "[\n]\n". The
    // golden file is compared with exactly these bytes, so a change to the layout here means
    // regenerating that file.
    std::string out = "[\n";
    for (std::size_t i = 0; i < tools.size(); ++i) {
        out += tool_entry_json_text(tools[i]);
        out += i + 1 < tools.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

// Returns a reference into the caller's vector, so the vector must outlive the result and hold at
// least one entry.
const ToolEntry& tool_named(const std::vector<ToolEntry>& tools, std::string_view name) {
    for (const auto& t : tools)
        if (t.name == name) return t;
    // ADD_FAILURE marks the test failed without leaving the function, so a reference still has to
    // be returned. The first entry serves, and checks that follow a missing name may report
    // mismatches about that entry as well.
    ADD_FAILURE() << "no tool " << name;
    return tools.front();
}

std::string schema_of(const std::vector<ToolEntry>& tools, std::string_view name) {
    return core::to_json_text(*tool_named(tools, name).input_schema);
}

// On a mismatch the built text is saved to the temp directory, since two long JSON texts would be
// unreadable in a test message. The saved copy can be diffed against the golden file line by line.
TEST(ToolCatalogue, BuiltListEqualsTheGoldenFile) {
    const auto golden_path = kelm::checkout::source_dir() / "tests/data/mcp/tools_list.json";
    // Binary mode, here and for the output below, keeps the platform from translating line ends,
    // which would upset a byte for byte comparison.
    std::ifstream in(golden_path, std::ios::binary);
    ASSERT_TRUE(in) << golden_path;
    std::stringstream golden;
    golden << in.rdbuf();
    const std::string built = list_text(build_tool_list());
    if (built != golden.str()) {
        const auto actual = std::filesystem::temp_directory_path() / "tools_list.actual.json";
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the failure message points to it.
        std::ofstream(actual, std::ios::binary) << built;
        FAIL() << "the built tool list differs from " << golden_path << "; it was written to " << actual;
    }
}

TEST(ToolCatalogue, OrderNamesAndDescriptions) {
    const auto tools = build_tool_list();
    // Fatal on purpose: the fixed indexes used below, 22 to 39, are valid just when the list has
    // its full size.
    ASSERT_EQ(tools.size(), 107u);
    EXPECT_EQ(tools.front().name, "get_status");
    EXPECT_EQ(tools.back().name, "rollback");
    std::set<std::string_view> names;
    // insert reports false in its second member when the name is already in the set, so a
    // duplicate tool name fails here and is printed.
    for (const auto& t : tools) EXPECT_TRUE(names.insert(t.name).second) << t.name;
    // The byte lengths the printer and line-assurance entries are published with.
    const std::size_t lengths[] = {447, 462, 568, 162, 60,  362, 121, 270, 234,
                                   294, 191, 234, 512, 153, 234, 318, 250, 294};
    // size() of a string_view counts bytes, not characters, so a non-ASCII character such as an
    // ellipsis adds more than one to a length. Any edit to one of these descriptions that changes
    // its byte length has to be matched in the table.
    for (std::size_t i = 0; i < std::size(lengths); ++i)
        EXPECT_EQ(tools[22 + i].description.size(), lengths[i]) << tools[22 + i].name;
    EXPECT_NE(tool_named(tools, "list_mocks").description.find("\u2026"), std::string_view::npos);
    EXPECT_TRUE(tool_named(tools, "get_status").description.ends_with("Call it first and again after a deploy."));
}

// Some classes print identical hints: Read equals ReadDraft, and Update equals Remove. The JSON
// alone therefore cannot show that a tool has the right class, which is why the second half
// compares the effect values themselves.
TEST(ToolCatalogue, HintsFollowTheClass) {
    const std::pair<ToolEffect, const char*> classes[] = {
        {ToolEffect::Read,
         R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
        {ToolEffect::ReadExternal,
         R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})"},
        {ToolEffect::ReadDraft,
         R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
        {ToolEffect::Stage,
         R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
        {ToolEffect::Create,
         R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})"},
        {ToolEffect::Update,
         R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})"},
        {ToolEffect::Remove,
         R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})"},
        {ToolEffect::Act,
         R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"},
    };
    for (const auto& [effect, want] : classes) {
        // A minimal entry with an empty object as schema isolates the annotations. The comparison
        // covers the full text, so it also pins the key order name, description, inputSchema,
        // annotations.
        const ToolEntry probe{"t", "d", std::make_shared<const nlohmann::json>(nlohmann::json::object()), effect};
        const std::string text = tool_entry_json_text(probe);
        EXPECT_EQ(text, std::string(R"({"name":"t","description":"d","inputSchema":{},"annotations":)") + want + "}");
    }
    const auto tools = build_tool_list();
    const std::pair<const char*, ToolEffect> some[] = {
        {"get_draft", ToolEffect::ReadDraft},
        {"discard_draft", ToolEffect::Stage},
        {"printer_status", ToolEffect::ReadExternal},
        {"import_wsdl", ToolEffect::ReadExternal},
        {"request_go_live", ToolEffect::Create},
        {"rollback", ToolEffect::Update},
        {"report_scan", ToolEffect::Act},
        {"discard_dead_letters", ToolEffect::Remove},
    };
    for (const auto& [name, effect] : some) EXPECT_EQ(tool_named(tools, name).effect, effect) << name;
    // Counts the tools that stay available in read-only mode: 61 of the 107, which leaves 46
    // withheld. Adding a tool or moving one to another class can change this number.
    std::size_t offered = 0;
    for (const auto& t : tools) offered += offered_when_read_only(t.effect) ? 1 : 0;
    EXPECT_EQ(offered, 61u);
    // ReadDraft is withheld in read-only mode although its readOnlyHint is true, so the hint must
    // not be used to decide what to offer.
    EXPECT_FALSE(offered_when_read_only(ToolEffect::ReadDraft));
}

TEST(ToolCatalogue, SchemasPrintedWhole) {
    const auto tools = build_tool_list();
    // This member opens each expected text because the JSON object keeps its keys in byte order
    // and '$' sorts before the letters. The same order puts properties before required and
    // required before type.
    const std::string meta = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
    // The four cases cover no arguments, a required signed integer, a required unsigned integer
    // and an optional string. Without arguments there is no properties key at all. An unsigned
    // type adds "minimum":0, and the optional string gets a null default, a type pair with "null"
    // and no required list.
    const std::pair<const char*, std::string> cases[] = {
        {"get_status", "{" + meta + R"(,"type":"object"})"},
        {"get_dead_letter",
         "{" + meta +
             R"(,"properties":{"id":{"description":"Dead-letter id.","format":"int64","type":"integer"}},)"
             R"("required":["id"],"type":"object"})"},
        {"get_trace", "{" + meta +
                          R"(,"properties":{"invocation_id":{"description":"Invocation id.","format":"uint64",)"
                          R"("minimum":0,"type":"integer"}},"required":["invocation_id"],"type":"object"})"},
        {"deploy_draft", "{" + meta +
                             R"(,"properties":{"message":{"default":null,"description":"Why (kept in the version )"
                             R"(history; at most 500 characters).","type":["string","null"]}},"type":"object"})"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(schema_of(tools, name), want) << name;

    // at() throws for a missing key, so a renamed property ends the test with an exception naming
    // the key. operator[] on a const JSON object would have undefined behaviour in that case.
    auto property = [&](const char* tool, const char* name) {
        return core::to_json_text(tool_named(tools, tool).input_schema->at("properties").at(name));
    };
    // An optional scalar is written as a type pair with "null" and a null default, and the
    // unsigned lower bound stays in place beside them.
    EXPECT_EQ(property("upsert_event_type", "version"),
              R"({"default":null,"format":"uint32","minimum":0,"type":["integer","null"]})");
    EXPECT_EQ(property("get_example", "values"),
              R"({"additionalProperties":true,"default":null,"description":"Answers by input key (`{\"SERVER\": )"
              R"(\"plc-7\"}`); missing keys take the default. Only with `render`.","type":["object","null"]})");
    // A map with a default is not nullable: its type is plain "object" and its default is {}. The
    // optional object above has a null default and admits null instead.
    EXPECT_EQ(property("run_printer_job", "fields"),
              R"({"additionalProperties":{"type":"string"},"default":{},"description":"Variable fields to set, )"
              R"(`{logical name: value}`.","type":"object"})");
    // A list of records refers to its element type through $defs, whereas the list of strings in
    // the next check describes its items inline.
    EXPECT_EQ(property("connect", "edges"),
              R"({"description":"Individual edges.","items":{"$ref":"#/$defs/EdgeArg"},"type":"array"})");
    EXPECT_EQ(property("connect", "chain"),
              R"({"default":[],"description":"Node ids wired in order: [\"in\",\"t1\",\"out\"] adds in>t1 and )"
              R"(t1>out.","items":{"type":"string"},"type":"array"})");
    // A reference has no type of its own to pair with "null", so an optional record is expressed
    // as anyOf over the reference and the null type.
    EXPECT_EQ(property("bulk_update_cases", "filter"),
              R"({"anyOf":[{"$ref":"#/$defs/BulkCasesFilter"},{"type":"null"}],"description":"Or every case )"
              R"(matching these filters (status defaults to active)."})");
    // Null and an omitted key mean different things for this argument, yet the schema gives null
    // as the default either way. The description is the one place where a client can learn the
    // difference.
    EXPECT_EQ(property("link_case", "dead_letter_id"),
              R"({"default":null,"description":"Dead letter id; null clears the link, omit to keep it.",)"
              R"("format":"int64","type":["integer","null"]})");
    // No type key appears here or for the flow argument below: the schema accepts any JSON value,
    // and the description tells the client what to send.
    EXPECT_EQ(property("add_source", "source"),
              R"({"description":"Source object with `kind` (http|inject|modbus|ethernetip|mqtt|clickhouse|postgres), )"
              R"(`id` and the kind's fields."})");
    EXPECT_EQ(property("validate_flow", "flow"),
              R"({"default":null,"description":"A complete flow document. Omit to use this session's draft, else )"
              R"(the live flow."})");
    // "items":true accepts any element, so the schema guarantees an array but says nothing about
    // the shape of a node.
    EXPECT_EQ(property("upsert_nodes", "nodes"),
              R"({"description":"Node objects: `{id, type?, ...fields}`; see the tool description.","items":true,)"
              R"("type":"array"})");

    // Inside a nested record the rule for optional members is the same as at the root: from_port
    // has a default and is missing from required, while from and to are listed.
    const auto& connect = *tool_named(tools, "connect").input_schema;
    EXPECT_EQ(core::to_json_text(connect.at("$defs")),
              R"({"EdgeArg":{"properties":{"from":{"description":"Id of the upstream node.","type":"string"},)"
              R"("from_port":{"default":null,"description":"Output port of `from`: `out` (default), a branch's )"
              R"(port name, `else`, `true`/`false` for a filter.","type":["string","null"]},"to":{"description":)"
              R"("Id of the downstream node.","type":"string"}},"required":["from","to"],"type":"object"}})");
    const auto& entries = *tool_named(tools, "upsert_lookup_entries").input_schema;
    EXPECT_EQ(core::to_json_text(entries.at("$defs")),
              R"({"LookupEntryArg":{"properties":{"key":{"type":"string"},"values":{"additionalProperties":true,)"
              R"("default":{},"description":"Column -> string, number, boolean or null.","type":"object"}},)"
              R"("required":["key"],"type":"object"}})");

    // "required" keeps declaration order while "properties" are in byte order.
    const auto& ingest = *tool_named(tools, "send_ingest").input_schema;
    // The declared order source, id, record differs from byte order, which would be id, record,
    // source. A sorted list would therefore fail here.
    EXPECT_EQ(core::to_json_text(ingest.at("required")), R"(["source","id","record"])");
    std::string order;
    // Iteration follows the object's stored key order. Each key is followed by a space, hence the
    // trailing space in the expected text.
    for (auto it = ingest.at("properties").begin(); it != ingest.at("properties").end(); ++it) order += it.key() + " ";
    EXPECT_EQ(order, "capture_debug id record source wait_ms ");
    EXPECT_EQ(core::to_json_text(tool_named(tools, "deploy_flow").input_schema->at("required")),
              R"(["flow","if_version"])");
}

TEST(ToolCatalogue, DefsOnlyWhereNestedRecordsOccurAndNoRootTitle) {
    // A new tool whose arguments contain a nested record must be added to this set, because the
    // loop checks both directions: $defs present for these names and absent for the others.
    const std::set<std::string_view> with_defs = {"bulk_update_cases", "connect", "disconnect",
                                                  "upsert_lookup_entries"};
    for (const auto& t : build_tool_list()) {
        EXPECT_EQ(t.input_schema->contains("$defs"), with_defs.contains(t.name)) << t.name;
        // Title and description are unwanted at the root only; descriptions of single properties
        // remain, as the printed schemas above show.
        EXPECT_FALSE(t.input_schema->contains("title")) << t.name;
        EXPECT_FALSE(t.input_schema->contains("description")) << t.name;
        EXPECT_EQ(t.input_schema->at("type"), "object") << t.name;
    }
}

TEST(ToolCatalogue, ToolsOfOneTypeShareOneSchemaObject) {
    const auto tools = build_tool_list();
    // Each family lists tools whose entries must point to the same schema object. A tool that
    // gains an argument of its own needs its own argument type and has to leave its family here.
    const std::vector<std::vector<const char*>> families = {
        {"get_status", "get_config", "list_secrets", "list_sources", "get_draft", "discard_draft", "list_printers",
         "list_printer_lines", "posting_status", "list_event_types", "export_asyncapi", "list_lookup_tables",
         "list_mocks", "siem_status", "list_apps"},
        {"get_printer", "remove_printer", "printer_status"},
        {"traceability_jobs", "list_lots"},
        {"replay_dead_letters", "discard_dead_letters"},
        {"list_cases", "case_summary"},
        {"get_approval", "resume_approval"},
        {"approve_approval", "reject_approval"},
        {"approve_go_live", "reject_go_live"},
        {"get_app", "publish_app"},
    };
    for (const auto& family : families)
        for (const char* name : family)
            EXPECT_EQ(tool_named(tools, name).input_schema.get(), tool_named(tools, family[0]).input_schema.get())
                << name;
    EXPECT_NE(tool_named(tools, "validate_flow").input_schema.get(), tool_named(tools, "test_flow").input_schema.get());
    // A second call must hand out the same object as the first, which shows that schemas outlive a
    // single list and are not rebuilt for each call.
    EXPECT_EQ(build_tool_list()[5].input_schema.get(), tools[5].input_schema.get());
}

TEST(ToolCatalogue, TwoThreadsBuildTheSameBytes) {
    std::string first, second;
    // Each thread writes to a string of its own, and both are joined before the strings are read,
    // so the test itself adds no data race. The schema objects behind the two lists are shared
    // between the threads.
    std::thread a([&] { first = list_text(build_tool_list()); });
    std::thread b([&] { second = list_text(build_tool_list()); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    // A third build on the test's own thread guards against both threads having produced the same
    // wrong text.
    EXPECT_EQ(first, list_text(build_tool_list()));
}

TEST(InputSchema, PublicationFaults) {
    // The inputs fail at successive points: not an object, no type, a type string other than
    // object, and a type that is no string. The last shows that ["object"] is refused even though
    // JSON Schema itself allows an array there.
    const std::pair<const char*, std::string> cases[] = {
        {"true", "Schema serialization produced non-object value: expected JSON object but got true"},
        {R"({"title":"X"})",
         "Schema is missing 'type' field. MCP specification requires inputSchema to have root type 'object'."},
        {R"({"type":"array"})",
         "MCP specification requires tool inputSchema to have root type 'object', but found 'array'."},
        {R"({"type":["object"]})", R"(Schema 'type' field has unexpected format: ["object"]. Expected "object".)"},
    };
    for (const auto& [generated, want] : cases) {
        auto r = publish_input_schema(nlohmann::json::parse(generated));
        // Must be fatal, because reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(r) << generated;
        EXPECT_EQ(r.error().message, want);
    }
    // Publishing drops the root title and description and keeps other members, even an unknown one
    // such as x.
    auto ok = publish_input_schema(nlohmann::json::parse(R"({"type":"object","title":"T","description":"d","x":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(core::to_json_text(*ok), R"({"type":"object","x":1})");
    EXPECT_EQ(invalid_input_schema("get_case", "boom"), "Invalid input schema for tool 'get_case': boom");
}

}  // namespace
}  // namespace kelm::api::mcp
