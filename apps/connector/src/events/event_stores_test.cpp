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
    // The in-memory catalogue of the shipped types, writing no files; a
    // later start-up install is ignored.
    ASSERT_NE(catalogue->get("payment.confirmed"), nullptr);
    EXPECT_EQ(catalogue->list().size(), 13U);
    EXPECT_FALSE(catalogue->dir().has_value());
    EXPECT_FALSE(event_catalogue_slot().set(EventCatalogue::in_memory()));
    EXPECT_EQ(catalogue, event_catalogue());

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

}  // namespace
}  // namespace kelm::events
