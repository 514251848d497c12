#include <memory>

#include <gtest/gtest.h>

#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"
#include "events/lookup_store.hpp"

namespace kelm::events {
namespace {

BusinessEvent event_with(std::string id, int amount) {
    BusinessEvent e;
    e.event_id = std::move(id);
    e.type = "payment.confirmed";
    e.source = "test";
    e.data = {{"amount", amount}};
    return e;
}

TEST(EventStores, EmptySlotsFillWithInMemoryFallbacksThatStay) {
    auto catalogue = event_catalogue();
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(catalogue, event_catalogue());
    EXPECT_EQ(catalogue->get("payment.confirmed"), nullptr);

    auto store = event_store();
    ASSERT_NE(std::dynamic_pointer_cast<MemoryEventStore>(store), nullptr);
    EXPECT_EQ(store, event_store());
    // A later start-up install leaves the fallback in place.
    EXPECT_FALSE(event_store_slot().set(std::make_shared<MemoryEventStore>()));
    EXPECT_EQ(store, event_store());

    auto lookups = lookup_store();
    ASSERT_NE(lookups, nullptr);
    auto missing = lookups->get("currency", "EUR");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().table_missing);
    EXPECT_EQ(missing.error().table, "currency");
    auto info = lookups->table_info("currency");
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->has_value());
}

TEST(EventStores, MemoryEventStoreKeepsTheFirstEventOfAnId) {
    MemoryEventStore store;
    EXPECT_EQ(store.insert(event_with("a", 1)), InsertOutcome::stored);
    EXPECT_EQ(store.insert(event_with("b", 2)), InsertOutcome::stored);
    EXPECT_EQ(store.insert(event_with("a", 3)), InsertOutcome::already_stored);
    const auto kept = store.events();
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], event_with("a", 1));
    EXPECT_EQ(kept[1].event_id, "b");
}

TEST(EventStores, MemoryLookupStoreTellsNoTableFromNoEntry) {
    MemoryLookupStore store;
    auto refused = store.upsert_entry("currency", "EUR", {{"name", "Euro"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "lookup table 'currency' does not exist");

    store.upsert_table({"currency", release::LookupKind::codelist, "ISO codes", "finance", {"name"}});
    ASSERT_TRUE(store.upsert_entry("currency", "EUR", {{"name", "Euro"}}).has_value());
    EXPECT_FALSE(store.upsert_entry("currency", "USD", "Dollar").has_value());

    auto hit = store.get("currency", "EUR");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, std::optional<nlohmann::json>(nlohmann::json{{"name", "Euro"}}));
    auto none = store.get("currency", "USD");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // Redefining a table keeps its entries.
    store.upsert_table({"currency", release::LookupKind::codelist, "", "", {"name", "symbol"}});
    EXPECT_TRUE(store.get("currency", "EUR")->has_value());
    auto info = store.table_info("currency");
    ASSERT_TRUE(info.has_value() && info->has_value());
    EXPECT_EQ((*info)->columns, (std::vector<std::string>{"name", "symbol"}));
}

TEST(EventStores, MemoryCatalogueChecksThroughItsCheckerAndRefusesWithoutOne) {
    EventType type{"payment.confirmed", {{"type", "object"}}};
    MemoryEventCatalogue unchecked({type});
    auto held = unchecked.get("payment.confirmed");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(unchecked.validate_event_data(*held, nlohmann::json::object()).size(), 1U);

    MemoryEventCatalogue checked({type}, [](const EventType&, const nlohmann::json& value) {
        std::vector<EventDataProblem> out;
        if (!value.is_object())
            for (int i = 0; i < 30; ++i) out.push_back({"", "not an object"});
        return out;
    });
    EXPECT_TRUE(checked.validate_event_data(type, nlohmann::json::object()).empty());
    EXPECT_EQ(checked.validate_event_data(type, 5).size(), kMaxEventDataProblems);

    // A holder keeps its type while the catalogue replaces it.
    auto before = checked.get("payment.confirmed");
    checked.put({"payment.confirmed", {{"type", "string"}}});
    EXPECT_EQ(before->schema, nlohmann::json({{"type", "object"}}));
    EXPECT_EQ(checked.get("payment.confirmed")->schema, nlohmann::json({{"type", "string"}}));
    EXPECT_EQ(checked.get("payment"), nullptr);
}

}  // namespace
}  // namespace kelm::events
