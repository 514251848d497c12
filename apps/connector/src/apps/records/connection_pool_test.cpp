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

TEST(ConnectionPool, TakesTheFirstFreeConnectionAndSkipsBrokenOnes) {
    ConnectionPool pool({named("first"), named("second"), named("third")});
    {
        auto a = pool.acquire();
        EXPECT_TRUE(holds(a, "first"));
        auto b = pool.acquire();
        EXPECT_TRUE(holds(b, "second"));
    }
    EXPECT_TRUE(holds(pool.acquire(), "first"));

    // An operation that leaves by an exception breaks its connection.
    try {
        auto held = pool.acquire();
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(holds(pool.acquire(), "second"));
}

TEST(ConnectionPool, WhenEveryConnectionIsBrokenOneIsStillTakenRoundRobin) {
    ConnectionPool pool({named("first"), named("second")});
    for (int i = 0; i < 2; ++i) {
        try {
            auto a = pool.acquire();
            auto b = pool.acquire();
            throw std::runtime_error("both fail");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(holds(pool.acquire(), "first"));
    EXPECT_TRUE(holds(pool.acquire(), "second"));
    EXPECT_TRUE(holds(pool.acquire(), "first"));
}

}  // namespace
}  // namespace kelm::apps::records
