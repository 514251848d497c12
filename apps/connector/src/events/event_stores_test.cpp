#include <memory>

#include <gtest/gtest.h>

#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"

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
