/*
 * Builds AsyncAPI documents from small catalogue entries and usage records and compares the
 * resulting JSON with exact values. Entries come from one of two helpers: one sends the type
 * through the catalogue's validation, the other fills an entry by hand for a name that validation
 * would refuse. Each document test hands its entries, a usage record set and a display name to
 * `build_asyncapi`, then reads channels, messages or operations back by key. The last test checks
 * the reference escaping on its own. Apart from one constant schema the tests share no state, so
 * they can run in any order.
 */
#include "apidoc/asyncapi.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/business_event.hpp"

namespace kelm::apidoc {
namespace {

using nlohmann::json;
using pipeline::model::CatalogueUsage;
using pipeline::model::NodeUsage;

// The fixed owner, object and version come back in the message as `x-owner`, `x-object` and
// `x-version`, so changing one here breaks the payload test below.
release::EventType async_type(std::string name, json schema, std::optional<json> example, std::string title) {
    release::EventType type;
    type.name = std::move(name);
    type.title = std::move(title);
    // Reads `type.name` because the parameter `name` has already been moved from; the message
    // later shows this text as its summary.
    type.description = "About " + type.name;
    type.owner = "finance";
    type.object = "payment";
    // Version 2 also ends the rewritten schema id, `urn:kelm-loom:event:payment.confirmed:v2`.
    type.version = 2;
    type.schema = std::move(schema);
    type.example = std::move(example);
    return type;
}

events::CatalogueEntryPtr async_entry(std::string name, json schema, std::optional<json> example = std::nullopt,
                                std::string title = "") {
    auto type = async_type(std::move(name), std::move(schema), std::move(example), std::move(title));
    // Through the catalogue's own check, so the sensitive fields are the
    // ones its walk lists.
    auto checked = events::validate_event_type(std::move(type), events::EventTypeOrigin::custom);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. A refused type is therefore reported here and the function
    // carries on to return null.
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    return checked ? *checked : nullptr;
}

const json kObjectSchema = json::parse(R"({"type":"object"})");

TEST(AsyncApi, FrameAndTitle) {
    const std::pair<const char*, const char*> names[] = {
        {"", "Kelm Loom business events"}, {"   ", "Kelm Loom business events"}, {" Line 7 ", "Line 7 business events"}};
    for (const auto& [name, title] : names) {
        // With no entries and no usage, `channels` and `operations` must still be present as empty
        // objects rather than be left out or null.
        const json doc = build_asyncapi({}, {}, name);
        EXPECT_EQ(doc["info"]["title"], title);
        EXPECT_EQ(doc["asyncapi"], "3.0.0");
        EXPECT_EQ(doc["defaultContentType"], "application/json");
        EXPECT_EQ(doc["channels"], json::object());
        EXPECT_EQ(doc["operations"], json::object());
        EXPECT_EQ(doc["components"], json::parse(R"({"messages":{}})"));
        EXPECT_FALSE(doc.contains("servers") || doc.contains("id"));
    }
}

// The catalogue refuses such a name today; the document escapes it all the
// same, so an entry is made by hand.
events::CatalogueEntryPtr unchecked_entry(std::string name) {
    auto made = std::make_shared<events::CatalogueEntry>();
    // Only the event type is set, so the rest of the entry keeps its defaults; use this helper for
    // naming and references, not for sensitive fields. The empty title is deliberate input for the
    // title fallback checked below.
    made->event_type = async_type(std::move(name), kObjectSchema, std::nullopt, "");
    return made;
}

// The name holds both characters that JSON Pointer reserves. Object keys and the address keep it
// raw, while inside a `$ref` the slash becomes `~1` and the tilde `~0`.
TEST(AsyncApi, ChannelsMessagesAndPointerEscapes) {
    const json doc = build_asyncapi({unchecked_entry("a/b~c")}, {}, "x");
    // Has to stop the test on failure: `operator[]` on a const json cannot insert a missing key,
    // and reading one is undefined behaviour.
    ASSERT_TRUE(doc["channels"].contains("a/b~c"));
    const json& channel = doc["channels"]["a/b~c"];
    EXPECT_EQ(channel["address"], "a/b~c");
    // The entry has an empty title, so the channel shows the event name instead.
    EXPECT_EQ(channel["title"], "a/b~c");
    EXPECT_EQ(channel["messages"], json::parse(R"({"a/b~c":{"$ref":"#/components/messages/a~1b~0c"}})"));
    ASSERT_TRUE(doc["components"]["messages"].contains("a/b~c"));
    EXPECT_EQ(doc["operations"], json::object()) << "no producers or consumers, no operation";

    CatalogueUsage usage;
    // The values are, in order, flow id, flow name, node id, node label, node kind and source
    // match, as the `x-kelm-loom` object in the operations test shows.
    usage.events["a/b~c"] = {NodeUsage{"f", "Payments", "wrap", "wrap", "event", std::nullopt}};
    const json with_ops = build_asyncapi({unchecked_entry("a/b~c")}, usage, "x");
    // The operation key is built from the raw event name and the node id; just the reference to
    // the channel is escaped.
    EXPECT_EQ(with_ops["operations"]["produce.a/b~c.wrap"]["channel"], json::parse(R"({"$ref":"#/channels/a~1b~0c"})"));
}

// The published payload is the common event envelope with its `type` and `data` properties
// narrowed to one event type, so both the kept and the replaced parts are checked.
TEST(AsyncApi, MessagePayloadKeepsTheEnvelopeAndAdjustsTheSchema) {
    // One field is marked at the top level and one inside array items. The schema also brings its
    // own `$schema` and `$id`, which the export must treat differently from the envelope's.
    const json schema = json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:mine",
        "type":"object","properties":{"email":{"type":"string","x-sensitive":true},
        "lines":{"type":"array","items":{"type":"object","properties":{"sku":{"type":"string","x-sensitive":true}}}}}})");
    const json doc = build_asyncapi({async_entry("payment.confirmed", schema, json{{"email", "a@b.c"}}, "Payment confirmed"),
                                     async_entry("plain.type", kObjectSchema)},
                                    {}, "x");
    const json& message = doc["components"]["messages"]["payment.confirmed"];
    EXPECT_EQ(message["title"], "Payment confirmed");
    EXPECT_EQ(message["summary"], "About payment.confirmed");
    EXPECT_EQ(message["contentType"], "application/json");
    EXPECT_EQ(message["x-owner"], "finance");
    EXPECT_EQ(message["x-object"], "payment");
    EXPECT_EQ(message["x-version"], 2);
    EXPECT_EQ(message["x-origin"], "custom");
    // Paths start at `data`, the envelope member that holds the payload, and `[]` stands for the
    // items of an array: `sku` inside `lines` becomes `data.lines[].sku`.
    EXPECT_EQ(message["x-sensitive-fields"], json::parse(R"(["data.email","data.lines[].sku"])"));
    // This tag goes with a non-empty list of sensitive fields; the plain type below has neither.
    EXPECT_EQ(message["tags"], json::parse(R"([{"name":"personal-data"}])"));
    EXPECT_EQ(message["payload"]["schemaFormat"], "application/schema+json;version=draft-2020-12");

    const json& envelope = message["payload"]["schema"];
    const json expected_envelope = events::event_envelope_schema();
    EXPECT_EQ(envelope["$schema"], expected_envelope["$schema"]) << "the envelope's own $schema stays";
    EXPECT_EQ(envelope["properties"]["type"], json::parse(R"({"const":"payment.confirmed"})"));
    EXPECT_EQ(envelope["properties"]["source"], expected_envelope["properties"]["source"]);
    const json& data = envelope["properties"]["data"];
    // The embedded schema loses its own `$schema`, leaving the dialect to the envelope around it.
    EXPECT_FALSE(data.contains("$schema"));
    // The author's `urn:mine` is replaced by an id made from the event name and version.
    EXPECT_EQ(data["$id"], "urn:kelm-loom:event:payment.confirmed:v2");
    EXPECT_EQ(data["properties"]["email"]["x-sensitive"], true);

    // The catalogue example holds just the data, so the export wraps it in an envelope. Its event
    // id, source and time are constants, which is what lets the whole example be compared exactly.
    EXPECT_EQ(message["examples"], json::parse(R"([{"name":"default","payload":{
        "event_id":"6f1c1d4e-0f0e-4c5e-9a53-2d6a7b1e8f10","type":"payment.confirmed","source":"webhook:example",
        "occurred_at":"2026-03-02T02:31:12.000Z","data":{"email":"a@b.c"}}}])"));

    const json& plain = doc["components"]["messages"]["plain.type"];
    EXPECT_EQ(plain["examples"], json::array());
    EXPECT_EQ(plain["tags"], json::array());
    EXPECT_EQ(plain["x-sensitive-fields"], json::array());
    // An `$id` is rewritten where the schema has one, but not invented where it has none.
    EXPECT_FALSE(plain["payload"]["schema"]["properties"]["data"].contains("$id")) << "no $id is added";
}

// Operations are keyed by direction, event name and node id, so the label and the flow do not make
// a key distinct.
TEST(AsyncApi, OperationsPerUsageRecord) {
    CatalogueUsage usage;
    // The two `twice` records differ in label alone and land on the same key.
    usage.events["payment.confirmed"] = {
        NodeUsage{"f1", "Payments", "wrap", "wrap", "event", "webhook:doku"},
        NodeUsage{"f1", "Payments", "bare", "Bare", "event", std::nullopt},
        NodeUsage{"f1", "Payments", "twice", "first", "event", std::nullopt},
        NodeUsage{"f1", "Payments", "twice", "second", "event", std::nullopt},
    };
    usage.validations["payment.confirmed"] = {NodeUsage{"f2", "Checks", "v", "check", "validate", "ingest:k"}};
    const json doc = build_asyncapi({async_entry("payment.confirmed", kObjectSchema)}, usage, "x");
    const json& ops = doc["operations"];
    // Five records give four operations: wrap, bare and one shared `twice` on the producing side,
    // plus one consumer.
    EXPECT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops["produce.payment.confirmed.wrap"]["summary"],
              "Flow 'Payments' node 'wrap' emits payment.confirmed (fed by webhook:doku)");
    EXPECT_EQ(ops["produce.payment.confirmed.wrap"]["action"], "send");
    EXPECT_EQ(ops["produce.payment.confirmed.bare"]["summary"], "Flow 'Payments' node 'Bare' emits payment.confirmed");
    EXPECT_EQ(ops["produce.payment.confirmed.bare"]["x-kelm-loom"], json::parse(R"({"flow_id":"f1","flow_name":"Payments",
        "node_id":"bare","node_label":"Bare","node_kind":"event","source_match":null})"));
    // The later of two records with the same key replaces the earlier one, so the label is
    // `second`.
    EXPECT_EQ(ops["produce.payment.confirmed.twice"]["summary"], "Flow 'Payments' node 'second' emits payment.confirmed");
    // A validation record counts as consuming the event, hence `receive`, while an emitting node
    // gives `send`.
    EXPECT_EQ(ops["consume.payment.confirmed.v"]["action"], "receive");
    EXPECT_EQ(ops["consume.payment.confirmed.v"]["summary"],
              "Flow 'Checks' node 'check' validates and processes payment.confirmed (fed by ingest:k)");
}

// The personal-data fields come from the catalogue's one walk; these cases
// prove that walk, through the export, on the rules the document relies on.
TEST(AsyncApi, SensitiveFieldsFollowTheCataloguesWalk) {
    auto deep = json{{"x-sensitive", true}};
    // Each pass wraps the schema in one more `properties` level, so the mark ends up 13 levels
    // below the root, one past the limit. The loop below stops at 12, the last level that is still
    // examined.
    for (int i = 0; i < 13; ++i) deep = json{{"properties", {{"p", deep}}}};
    auto twelve = json{{"x-sensitive", true}};
    for (int i = 0; i < 12; ++i) twelve = json{{"properties", {{"p", twelve}}}};
    struct Case {
        const char* name;
        json schema;
        json fields;
    };
    // In the ordering case `data.B` is expected twice, once through `allOf` and once from the
    // schema's own properties, so duplicates are kept. Byte order puts `B` before `b`, and `anyOf`
    // comes after `allOf` whatever their order in the text.
    const Case cases[] = {
        {"one marked property",
         json::parse(R"({"type":"object","properties":{"email":{"type":"string","x-sensitive":true},"phone":{"type":"string"}}})"),
         json::parse(R"(["data.email"])")},
        {"a marked root lists nothing",
         json::parse(R"({"x-sensitive":true,"properties":{"email":{"x-sensitive":true}}})"), json::array()},
        {"false is walked through",
         json::parse(R"({"properties":{"customer":{"x-sensitive":false,"properties":{"tax_id":{"x-sensitive":true}}}}})"),
         json::parse(R"(["data.customer.tax_id"])")},
        {"only JSON true marks",
         json::parse(R"({"properties":{"a":{"x-sensitive":"true"},"b":{"x-sensitive":1}}})"), json::array()},
        {"$ref then allOf then properties in byte order then items",
         json::parse(R"({"$defs":{"r":{"properties":{"r":{"x-sensitive":true}}}},"$ref":"#/$defs/r",
           "anyOf":[{"properties":{"y":{"x-sensitive":true}}}],"allOf":[{"properties":{"B":{"x-sensitive":true}}}],
           "properties":{"b":{"x-sensitive":true},"B":{"x-sensitive":true}},"items":{"x-sensitive":true}})"),
         json::parse(R"(["data.r","data.B","data.y","data.B","data.b","data.[]"])")},
        {"a reference into $defs", json::parse(R"({"$defs":{"person":{"properties":{"email":{"x-sensitive":true}}}},
           "properties":{"buyer":{"$ref":"#/$defs/person"}}})"),
         json::parse(R"(["data.buyer.email"])")},
        {"depth 12 is examined", twelve, json::parse(R"(["data.p.p.p.p.p.p.p.p.p.p.p.p"])")},
        {"depth 13 is not", deep, json::array()},
    };
    for (const auto& c : cases) {
        // The schema passes through the catalogue's validation first, so a new case must be one
        // that it accepts.
        const json doc = build_asyncapi({async_entry("t.type", c.schema)}, {}, "x");
        EXPECT_EQ(doc["components"]["messages"]["t.type"]["x-sensitive-fields"], c.fields) << c.name;
    }
}

TEST(AsyncApi, PointerToken) {
    // Shows that the tilde is escaped before the slash: the other way round, the `~1` made from
    // the slash would be escaped again and give `a~01b~0c`.
    EXPECT_EQ(pointer_token("a/b~c"), "a~1b~0c");
    // Text that already looks like an escape is escaped again, so that decoding it gives back `~1`
    // and not a slash.
    EXPECT_EQ(pointer_token("~1"), "~01");
    EXPECT_EQ(pointer_token("plain"), "plain");
}

}  // namespace
}  // namespace kelm::apidoc
