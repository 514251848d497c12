#include "release/bundle_members.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace kelm::release {
namespace {

using nlohmann::json;

// Members deliberately given out of key order, with nested objects.
release::EventType cycle_event() {
    release::EventType event;
    event.name = "press.cycle";
    event.description = "one press cycle";
    event.owner = "ops";
    event.schema = json::object();
    event.schema["type"] = "object";
    event.schema["required"] = json::array({"z", "a"});
    event.schema["properties"]["z"]["type"] = "number";
    event.schema["properties"]["a"]["type"] = "string";
    event.schema["properties"]["a"]["maxLength"] = 8;
    return event;
}

release::LookupSchema shift_schema() {
    return release::LookupSchema{"shifts", release::LookupKind::xref, "", "planning", {"to", "from"}};
}

constexpr std::string_view kCatalogueText =
    R"("catalogue":[{"description":"one press cycle","name":"press.cycle","object":"","owner":"ops","schema":)"
    R"({"properties":{"a":{"maxLength":8,"type":"string"},"z":{"type":"number"}},"required":["z","a"],)"
    R"("type":"object"},"title":"","version":1}])";
constexpr std::string_view kLookupsText =
    R"("lookups":[{"columns":["to","from"],"description":"","kind":"xref","name":"shifts","owner":"planning"}])";

TEST(DefsMembers, TextIsInKeyOrderWhateverTheInsertionOrder) {
    json catalogue_first = json::object();
    ASSERT_TRUE(write_catalogue_member(catalogue_first, {cycle_event()}));
    ASSERT_TRUE(write_lookups_member(catalogue_first, {shift_schema()}));

    json lookups_first = json::object();
    ASSERT_TRUE(write_lookups_member(lookups_first, {shift_schema()}));
    ASSERT_TRUE(write_catalogue_member(lookups_first, {cycle_event()}));

    const std::string expected = "{" + std::string(kCatalogueText) + "," + std::string(kLookupsText) + "}";
    EXPECT_EQ(core::to_json_text(catalogue_first), expected);
    EXPECT_EQ(core::to_json_text(lookups_first), expected);
}

TEST(DefsMembers, EmptyListsStillGiveTheirMembers) {
    json defs = json::object();
    ASSERT_TRUE(write_catalogue_member(defs, {}));
    ASSERT_TRUE(write_lookups_member(defs, {}));
    EXPECT_EQ(core::to_json_text(defs), R"({"catalogue":[],"lookups":[]})");
}

TEST(BundleMembers, LookupRowsInRowOrderWithColumnsInKeyOrder) {
    LookupRow second{"B", {{"zeta", json(1)}, {"alpha", json::object({{"k2", true}, {"k1", nullptr}})}}};
    LookupRow first{"A", {{"to", json("06:00")}}};
    json bundle = json::object();
    bundle["source"] = json::object({{"name", "plant-a"}});
    bundle["flow"] = json::object({{"nodes", json::array()}});
    ASSERT_TRUE(write_lookup_data_member(bundle, {LookupTableData{"shifts", {second, first}}}));
    ASSERT_TRUE(write_lookups_member(bundle, {shift_schema()}));
    ASSERT_TRUE(write_catalogue_member(bundle, {cycle_event()}));
    EXPECT_EQ(
        core::to_json_text(bundle),
        "{" + std::string(kCatalogueText) + R"(,"flow":{"nodes":[]},"lookup_data":[{"rows":[)" +
            R"({"key":"B","values":{"alpha":{"k1":null,"k2":true},"zeta":1}},{"key":"A","values":{"to":"06:00"}}],)" +
            R"("table":"shifts"}],)" + std::string(kLookupsText) + R"(,"source":{"name":"plant-a"}})");
}

TEST(BundleMembers, InsertingAgainReplacesTheMember) {
    json defs = json::object();
    ASSERT_TRUE(write_catalogue_member(defs, {cycle_event()}));
    ASSERT_TRUE(write_catalogue_member(defs, {}));
    EXPECT_EQ(core::to_json_text(defs), R"({"catalogue":[]})");
}

TEST(LookupTableData, ReadsBackWhatWasWritten) {
    json bundle = json::object();
    const LookupTableData table{"shifts", {LookupRow{"A", {{"n", json(2)}}}}};
    ASSERT_TRUE(write_lookup_data_member(bundle, {table}));
    auto read = core::read_json_value<std::vector<LookupTableData>>(bundle["lookup_data"]);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, std::vector<LookupTableData>{table});
}

}  // namespace
}  // namespace kelm::release
