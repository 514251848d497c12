// The bounded queue between the producers of SIEM events and one sink's
// worker. A producer reserves a place with a compare-and-swap on the free
// count and links its event in without a lock, so an emitter never waits on
// a slow sink; the worker sleeps on a doorbell that producers ring only
// while it sleeps. Places are allocated per event, never in advance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "siem/siem_event.hpp"

namespace kelm::siem {

// A futex word: ringing changes it and wakes a sleeper.
class SiemDoorbell {
public:
    std::uint32_t value() const { return value_.load(std::memory_order_seq_cst); }
    void ring();
    // Returns when the value differs from `seen`, on a wake, or after `timeout`.
    void wait(std::uint32_t seen, std::optional<std::chrono::nanoseconds> timeout);

private:
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

class SiemQueue {
public:
    explicit SiemQueue(std::uint64_t capacity);
    ~SiemQueue();
    SiemQueue(const SiemQueue&) = delete;
    SiemQueue& operator=(const SiemQueue&) = delete;

    // False when the queue is full or closed; never waits.
    bool try_push(SiemEventPtr event);
    // The oldest event, freeing its place; none when nothing is waiting.
    // The worker alone calls it.
    std::optional<SiemEventPtr> try_pop();

    // Either end may close; queued events stay receivable.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    std::uint64_t capacity() const { return capacity_; }
    // Places taken, including those of producers still linking their event.
    std::uint64_t queued() const { return capacity_ - free_.load(std::memory_order_seq_cst); }

    SiemDoorbell& doorbell() { return doorbell_; }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        SiemEventPtr event;
    };

    const std::uint64_t capacity_;
    std::atomic<std::uint64_t> free_;
    std::atomic<bool> closed_{false};
    // Producers swap themselves in at the head; the worker reads from the tail.
    std::atomic<Node*> head_;
    Node* tail_;
    SiemDoorbell doorbell_;
};

}  // namespace kelm::siem
