// Test helpers of the push queue and its writer: a queue file in a fresh
// temporary directory, a second connection to look at (or prepare) the file
// from outside, a test master key and payloads of an exact size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/db_test_support.hpp"
#include "secrets/master_key.hpp"
#include "secrets/secrets_test_support.hpp"
#include "sinks/push_queue/push_queue.hpp"

namespace kelm::sinks::push_queue::testing {

using secrets::testing::TempDir;

inline secrets::MasterKeyRef test_master_key() {
    static const secrets::MasterKeyRef key = std::make_shared<const secrets::MasterKey>(
        secrets::MasterKey::from_secret("push queue test master secret").value());
    return key;
}

// A payload of exactly `bytes` bytes, distinguishable by `tag`.
inline std::string payload_of(std::size_t bytes, char tag = 'x') {
    return std::string(bytes, tag);
}

using db::testing::SideDb;

struct QueueFile {
    TempDir dir;
    std::string path = (dir / "push_queue.db").string();

    std::shared_ptr<PushQueue> open(std::uint64_t quota_bytes = 0, secrets::MasterKeyRef key = nullptr,
                                    bool block_on_full = false) const {
        auto connection = db::Connection::open(path);
        EXPECT_TRUE(connection) << connection.error().chain();
        auto queue = PushQueueStore::open(std::move(*connection), quota_bytes, true, std::move(key));
        EXPECT_TRUE(queue) << queue.error().chain();
        if (!queue) return nullptr;
        (*queue)->set_block_on_full(block_on_full);
        return *queue;
    }
    SideDb side() const { return SideDb(path); }
};

struct CounterValues {
    std::int64_t queued = 0;
    std::int64_t pending = 0;
    std::int64_t bytes = 0;
    std::int64_t dead = 0;
    bool operator==(const CounterValues&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const CounterValues& c) {
        return os << "{queued " << c.queued << ", pending " << c.pending << ", bytes " << c.bytes << ", dead " << c.dead
                  << "}";
    }
};

inline CounterValues counters_of(const PushQueue& queue) {
    const auto& c = queue.counters();
    return {c.queued.load(), c.pending.load(), c.bytes.load(), c.dead.load()};
}

// What the tables hold, counted from outside.
inline CounterValues counted(SideDb& side) {
    return {side.number("SELECT COUNT(*) FROM push_queue WHERE pending = 0"),
            side.number("SELECT COUNT(*) FROM push_queue WHERE pending = 1"),
            side.number("SELECT COALESCE(SUM(len), 0) FROM push_queue"), side.number("SELECT COUNT(*) FROM push_dead")};
}

}  // namespace kelm::sinks::push_queue::testing
