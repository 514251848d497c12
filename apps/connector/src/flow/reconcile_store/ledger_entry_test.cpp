/*
 * Compares the whole JSON text of a few ledger entries with the expected string, so key order,
 * number form and nulls are pinned together.
 */
#include "flow/reconcile_store/ledger_entry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace kelm::pipeline::reconcile_store {
namespace {

TEST(LedgerEntriesToJson, KeysInByteOrderAbsentAndNonFiniteAsNull) {
    // The second row has no amount and the third a NaN, two different inputs that must both give
    // null. The third also shows that a negative `seen` and a day that is no date pass through
    // unchanged.
    const std::vector<LedgerEntry> entries = {
        {12.5, "pos", "left", "o-1", "2026-03-02", "2026-03-02T09:00:00Z", "2026-03-02T09:05:00Z", "r-9", 2},
        {std::nullopt, "bank", "right", "o-2", "2026-03-02", "a", "b", std::nullopt, 1},
        {std::numeric_limits<double>::quiet_NaN(), "bank", "right", "o-3", "d", "a", "b", std::nullopt, -1},
    };
    EXPECT_EQ(core::to_json_text(ledger_entries_to_json(entries)),
              R"([{"amount":12.5,"day":"2026-03-02","first_seen":"2026-03-02T09:00:00Z","key":"o-1",)"
              R"("last_seen":"2026-03-02T09:05:00Z","ledger":"pos","reference":"r-9","seen":2,"side":"left"},)"
              R"({"amount":null,"day":"2026-03-02","first_seen":"a","key":"o-2","last_seen":"b","ledger":"bank",)"
              R"("reference":null,"seen":1,"side":"right"},)"
              R"({"amount":null,"day":"d","first_seen":"a","key":"o-3","last_seen":"b","ledger":"bank",)"
              R"("reference":null,"seen":-1,"side":"right"}])");
    // Guards the empty case, which must stay an array.
    EXPECT_EQ(core::to_json_text(ledger_entries_to_json({})), "[]");
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store
