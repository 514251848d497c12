// The JSON Schema a record declaration publishes: kinds, the null rule of
// optionals, defaults, descriptions, nested records under "$defs".
#include "core/record_schema.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::core {
namespace {

// Nested in Trip both as list items and as an optional, so its definition is asked for twice in
// one run.
struct Leg {
    std::string from;
    std::optional<std::string> port;
};

// The members cover the plain, optional, list, map, raw JSON, nested record and three-state
// branches of value_schema, with both required and defaulted fields.
struct Trip {
    std::string name;
    std::optional<std::int64_t> seats;
    std::uint64_t wait_ms = 0;
    std::optional<std::uint32_t> version;
    std::optional<double> budget;
    std::optional<bool> open;
    nlohmann::json payload;
    std::optional<nlohmann::json> note;
    std::vector<std::string> tags;
    std::optional<std::vector<std::int64_t>> ids;
    std::map<std::string, std::string> fields;
    std::optional<std::map<std::string, nlohmann::json>> values;
    std::vector<Leg> legs;
    std::optional<Leg> spare;
    ThreeState<std::int64_t> link;
};

}  // namespace

// The specialization has to stand in kelm::core itself, where the primary template lives, so the
// unnamed namespace is closed before it and reopened after.
template <>
struct RecordInfo<Leg> {
    static constexpr std::string_view name = "Leg";
    static inline const auto fields = FieldList{field("from", &Leg::from).required(), field("port", &Leg::port)};
};

// Declaration order matters for "required", which object_schema fills field by field. The
// "properties" object is sorted by key instead, so reordering fields there changes nothing.
template <>
struct RecordInfo<Trip> {
    static constexpr std::string_view name = "Trip";
    static inline const auto fields = FieldList{field("name", &Trip::name).required().describe("Say \"hi\"."),
                                                 field("seats", &Trip::seats),
                                                 field("wait_ms", &Trip::wait_ms).required(),
                                                 field("version", &Trip::version),
                                                 field("budget", &Trip::budget),
                                                 field("open", &Trip::open),
                                                 field("payload", &Trip::payload).required(),
                                                 field("note", &Trip::note).describe("Any note."),
                                                 field("tags", &Trip::tags),
                                                 field("ids", &Trip::ids),
                                                 field("fields", &Trip::fields).describe("Texts."),
                                                 field("values", &Trip::values),
                                                 field("legs", &Trip::legs).describe("Legs."),
                                                 field("spare", &Trip::spare).describe("A spare leg."),
                                                 field("link", &Trip::link).describe("null clears, omit keeps.")};
};

namespace {

struct Empty {};

}  // namespace

template <>
struct RecordInfo<Empty> {
    static constexpr std::string_view name = "Empty";
    // With no fields the fold in object_schema runs zero times, so neither "properties" nor
    // "required" is ever created.
    static inline const auto fields = FieldList{};
};

namespace {

// Compares each published property as exact text, then the root members and the shared
// definitions.
TEST(RecordSchema, EachKindAndItsNullableForm) {
    const nlohmann::json s = record_schema<Trip>();
    const auto& p = s["properties"];
    // Keys in the expected texts are alphabetical because nlohmann::json keeps object members
    // sorted. For "note", the raw JSON schema `true` stays `true` when made nullable, becomes an
    // object when the description is added, and then gains its null default. "legs" and "spare"
    // show no default because field_default gives none for values holding records, while "tags"
    // publishes the empty list of a blank Trip.
    const std::pair<const char*, const char*> cases[] = {
        {"name", R"({"description":"Say \"hi\".","type":"string"})"},
        {"seats", R"({"default":null,"format":"int64","type":["integer","null"]})"},
        {"wait_ms", R"({"format":"uint64","minimum":0,"type":"integer"})"},
        {"version", R"({"default":null,"format":"uint32","minimum":0,"type":["integer","null"]})"},
        {"budget", R"({"default":null,"format":"double","type":["number","null"]})"},
        {"open", R"({"default":null,"type":["boolean","null"]})"},
        {"payload", "true"},
        {"note", R"({"default":null,"description":"Any note."})"},
        {"tags", R"({"default":[],"items":{"type":"string"},"type":"array"})"},
        {"ids", R"({"default":null,"items":{"format":"int64","type":"integer"},"type":["array","null"]})"},
        {"fields", R"({"additionalProperties":{"type":"string"},"default":{},"description":"Texts.","type":"object"})"},
        {"values", R"({"additionalProperties":true,"default":null,"type":["object","null"]})"},
        {"legs", R"({"description":"Legs.","items":{"$ref":"#/$defs/Leg"},"type":"array"})"},
        {"spare", R"({"anyOf":[{"$ref":"#/$defs/Leg"},{"type":"null"}],"description":"A spare leg."})"},
        {"link",
         R"({"default":null,"description":"null clears, omit keeps.","format":"int64","type":["integer","null"]})"},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(to_json_text(p[key]), want) << key;
    // A JSON array keeps insertion order, so this follows the field declarations rather than the
    // alphabet.
    EXPECT_EQ(to_json_text(s["required"]), R"(["name","wait_ms","payload"])");
    EXPECT_EQ(s["title"], "Trip");
    EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
    // A record used twice is defined once; inside "$defs" no title or $schema.
    EXPECT_EQ(to_json_text(s["$defs"]),
              R"({"Leg":{"properties":{"from":{"type":"string"},"port":{"default":null,"type":["string","null"]}},)"
              R"("required":["from"],"type":"object"}})");
}

// Exact text also proves the absence of "properties", "required" and "$defs", which are added only
// when there is something to put in them.
TEST(RecordSchema, RecordWithoutFieldsHasOnlyItsFrame) {
    EXPECT_EQ(to_json_text(record_schema<Empty>()),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Empty","type":"object"})");
}

// Pairs of input and expected output, one for each way nullable_schema can answer: booleans, a
// single type, a type list, a wrapped keyword, and inputs that admit null already.
TEST(RecordSchema, NullableRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"true", "true"},
        {"false", R"({"type":"null"})"},
        {R"({"type":"string"})", R"({"type":["string","null"]})"},
        {R"({"type":"null"})", R"({"type":"null"})"},
        {R"({"type":["integer","string"]})", R"({"type":["integer","string","null"]})"},
        {R"({"type":["integer","null"]})", R"({"type":["integer","null"]})"},
        {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
        {R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
        {R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
    };
    for (const auto& [in, want] : cases) {
        const auto once = nullable_schema(nlohmann::json::parse(in));
        EXPECT_EQ(to_json_text(once), want) << in;
        // The second pass matters most for the wrapped cases. {"oneOf":[...]} becomes an "anyOf"
        // whose last branch is null, and that must be recognized instead of being wrapped once
        // more.
        EXPECT_EQ(to_json_text(nullable_schema(once)), want) << "twice: " << in;
    }
}

// An absent key, an explicit null and a number must stay three distinct states, since the field's
// own description gives null and omission different meanings.
TEST(RecordSchema, ThreeStateReadsAbsentNullAndValueApart) {
    auto read_link = [](const char* text) { return read_json_text<Trip>(text); };
    // The three required keys are present in every text, so "link" alone decides the outcome. A
    // null "payload" satisfies its requirement because the member is raw JSON.
    auto absent = read_link(R"({"name":"a","wait_ms":1,"payload":null})");
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_TRUE(absent->link.absent());
    auto cleared = read_link(R"({"name":"a","wait_ms":1,"payload":null,"link":null})");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->link.is_null());
    // A negative value takes the last path of read_signed, where only the lower bound is checked.
    auto set = read_link(R"({"name":"a","wait_ms":1,"payload":null,"link":-4})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->link, ThreeState<std::int64_t>::of(-4));
    // A fraction is refused as a wrong type, not as an out-of-range value, because read_signed
    // rejects the f64 kind before any bound is compared. Only the start of the message is
    // compared.
    auto bad = read_link(R"({"name":"a","wait_ms":1,"payload":null,"link":1.5})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid type: floating point `1.5`, expected i64"))
        << bad.error().message;
}

}  // namespace
}  // namespace kelm::core
