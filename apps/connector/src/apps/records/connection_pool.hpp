// The record store's connections, each behind a lock of its own: a caller
// takes the first free one that is not broken, else waits for one chosen
// round robin.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.hpp"

namespace kelm::apps::records {

class ConnectionPool {
public:
    // One connection held for the length of one operation.
    class Held {
    public:
        const db::Lock& operator*() const { return lock_; }
        const db::Lock* operator->() const { return &lock_; }

    private:
        friend class ConnectionPool;
        Held(std::unique_lock<std::mutex> slot, db::Lock lock) : slot_(std::move(slot)), lock_(std::move(lock)) {}
        // Declared first so the connection's own lock is dropped before it.
        std::unique_lock<std::mutex> slot_;
        db::Lock lock_;
    };

    explicit ConnectionPool(std::vector<std::shared_ptr<db::Connection>> connections);

    Held acquire();
    std::size_t size() const { return slots_.size(); }

private:
    struct Slot {
        std::mutex mu;
        std::shared_ptr<db::Connection> connection;
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<unsigned> next_{0};
};

}  // namespace kelm::apps::records
