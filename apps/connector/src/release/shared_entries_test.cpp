#include <nlohmann/json.hpp>

#include "release/shared_entries.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::release {
namespace {

using nlohmann::json;

std::string text_of(const json& v) {
    std::string out;
    core::JsonWriter w(out);
    w.value(v);
    return out;
}

TEST(LookupSchema, KeySetIsExactAndOthersAreSkipped) {
    auto s = core::read_json_text<LookupSchema>(
        R"({"name":"reasons","Name":"x","kind":"xref","updated_at":"2024","description":"d","owner":"o",)"
        R"("columns":["a","b"]})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->name, "reasons");
    EXPECT_EQ(s->kind, LookupKind::xref);
    EXPECT_EQ(core::write_json_text(*s),
              R"({"name":"reasons","kind":"xref","description":"d","owner":"o","columns":["a","b"]})");
    // Nothing is left out on writing, even empty members.
    EXPECT_EQ(core::write_json_text(LookupSchema{.name = "n"}),
              R"({"name":"n","kind":"codelist","description":"","owner":"","columns":[]})");
    auto bad = core::read_json_value<LookupSchema>(json::parse(R"({"name":"n","kind":"Codelist"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().with_path(), "kind: unknown variant `Codelist`, expected `codelist` or `xref`");
}

TEST(BundleSource, KeySetIsExactAndOthersAreSkipped) {
    auto s = core::read_json_text<BundleSource>(
        R"({"name":"plant-a","Name":"x","environment":"staging","version":12,"hash":"ab12","signature":"s",)"
        R"("created_at":"2026-03-01T10:00:00Z","message":"release","actor":"ops@plant"})");
    ASSERT_TRUE(s) << s.error().with_path();
    EXPECT_EQ(core::write_json_text(*s),
              R"({"name":"plant-a","environment":"staging","version":12,"hash":"ab12",)"
              R"("created_at":"2026-03-01T10:00:00Z","message":"release","actor":"ops@plant"})");

    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"name":"a","environment":"e","version":1,"hash":"h"})", "missing field `created_at`"},
        {R"({"environment":"e","hash":"h"})", "missing field `name`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"name":"a","environment":"e","version":"1","hash":"h","created_at":"t"})",
         "version: invalid type: string \"1\", expected u64"},
        {R"({"name":"a","environment":"e","version":-1,"hash":"h","created_at":"t"})",
         "version: invalid value: integer `-1`, expected u64"},
        {R"({"name":"a","environment":"e","version":1,"hash":"h","created_at":"t","actor":5})",
         "actor: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = core::read_json_text<BundleSource>(c.json);
        ASSERT_FALSE(r) << c.json;
        std::string got = r.error().with_path();
        if (auto at = got.rfind(" at line "); at != std::string::npos) got.erase(at);
        EXPECT_EQ(got, c.message) << c.json;
    }
}

TEST(SharedEntries, EntriesReplaceSameKeyAndKeepTheirForms) {
    json owner = json::parse(R"({"ok":true,"errors":"old"})");
    put_entry(owner, "errors", std::vector<ImportLineError>{});
    EXPECT_EQ(text_of(owner), R"({"errors":[],"ok":true})");
    put_entry(owner, "errors", std::vector<ImportLineError>{{3, "bad code"}, {7, "empty"}});
    EXPECT_EQ(text_of(owner["errors"]), R"([{"line":3,"message":"bad code"},{"line":7,"message":"empty"}])");

    json item = json::object();
    put_entry(item, "data", ProbeData{std::nullopt, "no code"});
    put_entry(item, "status", std::string("unsupported"));
    EXPECT_EQ(text_of(item), R"({"data":{"code":null,"message":"no code"},"status":"unsupported"})");
    put_entry(item, "data", ProbeData{-16, "EW_SOCKET"});
    EXPECT_EQ(text_of(item["data"]), R"({"code":-16,"message":"EW_SOCKET"})");

    json status = json::object();
    put_entry(status, "capacity_level", CapacityLevel::high);
    EXPECT_EQ(text_of(status), R"({"capacity_level":"high"})");

    json example = json::object();
    put_entry(example, "needs", Needs{{"modbus"}, "config.yaml", {}, {"erp"}});
    // Inside a JSON object value the members sit in key order.
    EXPECT_EQ(text_of(example), R"({"needs":{"config":"config.yaml","env":[],"mocks":["erp"],"sources":["modbus"]}})");
    EXPECT_EQ(core::write_json_text(Needs{{"modbus"}, "config.yaml", {}, {"erp"}}),
              R"({"sources":["modbus"],"config":"config.yaml","env":[],"mocks":["erp"]})");
}

TEST(SharedEntries, AppRecordKeyAndTimeOverwriteData) {
    EXPECT_EQ(text_of(app_record_object(json::parse(R"({"key":"mine","qty":2})"), "k1", "2024-05-01T00:00:00Z")),
              R"({"key":"k1","qty":2,"updated_at":"2024-05-01T00:00:00Z"})");
    EXPECT_EQ(text_of(app_record_object(json::object(), "k", "t")), R"({"key":"k","updated_at":"t"})");
}

TEST(DuplicateEdge, SameConnectionOnTheSamePort) {
    const json edges = json::parse(R"({
        "e1": {"from": "a", "to": "b"},
        "e2": {"from": "a", "to": "c", "from_port": "err"},
        "e3": {"to": "d"},
        "e4": {"from": 5, "to": "d"},
        "e5": {"from": "x", "to": "y", "from_port": 3},
        "e6": "not an edge"
    })");
    struct Case {
        std::string_view id, from, to, port;
        bool duplicate;
    };
    const Case cases[] = {
        {"new", "a", "b", "out", true},                                    // no from_port counts as "out"
        {"new", "a", "b", "err", false},                                   // other port
        {"e1", "a", "b", "out", false},                                    // the edge being changed
        {"new", "a", "c", "err", true},                                    // explicit port
        {"new", "a", "c", "out", false}, {"new", "A", "b", "out", false},  // exact comparison
        {"new", "", "d", "out", false},                                    // missing from never matches
        {"new", "5", "d", "out", false},                                   // non-text from never matches
        {"new", "x", "y", "out", true},                                    // non-text port counts as "out"
        {"new", "b", "a", "out", false},                                   // direction matters
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_duplicate_edge(edges, c.id, c.from, c.to, c.port), c.duplicate)
            << c.id << " " << c.from << "->" << c.to << ":" << c.port;
    EXPECT_FALSE(is_duplicate_edge(json::object(), "n", "a", "b", "out"));
}

}  // namespace
}  // namespace kelm::release
