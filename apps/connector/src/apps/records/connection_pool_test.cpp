#include "apps/records/connection_pool.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kelm::apps::records {
namespace {

// Each connection is a private database holding one table named after it,
// so a holder can tell which one it got.
std::shared_ptr<db::Connection> named(const std::string& name) {
    return db::Connection::open(":memory:", "CREATE TABLE " + name + " (x INTEGER)").value();
}

bool holds(const ConnectionPool::Held& held, const std::string& name) {
    return held->exec("SELECT x FROM " + name).has_value();
}

TEST(ConnectionPool, TakesTheFirstFreeConnectionAndAFailedHolderLeavesItUsable) {
    ConnectionPool pool({named("first"), named("second"), named("third")});
    {
        auto a = pool.acquire();
        EXPECT_TRUE(holds(a, "first"));
        auto b = pool.acquire();
        EXPECT_TRUE(holds(b, "second"));
    }
    EXPECT_TRUE(holds(pool.acquire(), "first"));

    // A holder that leaves by an exception inside a transaction does not
    // break the connection: the lock rolls the transaction back, and the
    // next caller takes the first connection again and sees none of it.
    try {
        auto held = pool.acquire();
        ASSERT_TRUE(held->exec("BEGIN"));
        ASSERT_TRUE(held->exec("INSERT INTO first (x) VALUES (1)"));
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    auto again = pool.acquire();
    EXPECT_TRUE(holds(again, "first"));
    auto rows = again->prepare("SELECT COUNT(*) FROM first").value();
    ASSERT_TRUE(rows.step_row());
    EXPECT_EQ(rows.int64(0), 0);
}

TEST(ConnectionPool, EveryConnectionServesAgainAfterItsHoldersFailed) {
    ConnectionPool pool({named("first"), named("second")});
    for (int i = 0; i < 2; ++i) {
        try {
            auto a = pool.acquire();
            auto b = pool.acquire();
            ASSERT_TRUE(a->exec("BEGIN"));
            ASSERT_TRUE(b->exec("BEGIN"));
            throw std::runtime_error("both fail");
        } catch (const std::runtime_error&) {
        }
    }
    // Both transactions were rolled back: each connection starts a new one.
    auto a = pool.acquire();
    auto b = pool.acquire();
    EXPECT_TRUE(holds(a, "first"));
    EXPECT_TRUE(holds(b, "second"));
    EXPECT_TRUE(a->exec("BEGIN"));
    EXPECT_TRUE(b->exec("BEGIN"));
}

}  // namespace
}  // namespace kelm::apps::records
