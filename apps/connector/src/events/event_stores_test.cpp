#include <memory>

#include <gtest/gtest.h>

#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"

namespace kelm::events {
namespace {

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

    auto store = event_store().value();
    EXPECT_FALSE(store->sealed());
    EXPECT_EQ(store, event_store().value());
    // A later start-up install leaves the fallback in place.
    EXPECT_FALSE(event_store_slot().set(EventStore::in_memory().value()));
    EXPECT_EQ(store, event_store().value());
}

}  // namespace
}  // namespace kelm::events
