// The lock-free queue: Vyukov's intrusive multi-producer list with a stub
// node, plus the free-place count that bounds it.
#include "siem/siem_queue.hpp"

#include <algorithm>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelm::siem {

void SiemDoorbell::ring() {
    value_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                0);
    }
}

void SiemDoorbell::wait(std::uint32_t seen, std::optional<std::chrono::nanoseconds> timeout) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (value_.load(std::memory_order_seq_cst) == seen) {
        timespec ts{};
        timespec* rel = nullptr;
        if (timeout) {
            auto ns = std::max(timeout->count(), std::chrono::nanoseconds::rep{0});
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            rel = &ts;
        }
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, seen, rel, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

SiemQueue::SiemQueue(std::uint64_t capacity) : capacity_(capacity), free_(capacity) {
    auto* stub = new Node;
    head_.store(stub, std::memory_order_relaxed);
    tail_ = stub;
}

SiemQueue::~SiemQueue() {
    while (tail_ != nullptr) {
        Node* next = tail_->next.load(std::memory_order_relaxed);
        delete tail_;
        tail_ = next;
    }
}

bool SiemQueue::try_push(SiemEventPtr event) {
    if (closed()) return false;
    std::uint64_t free = free_.load(std::memory_order_relaxed);
    do {
        if (free == 0) return false;
    } while (!free_.compare_exchange_weak(free, free - 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    // A close between the first look and the reservation: the worker's last
    // drain may already have found the queue empty, so the place goes back
    // and the event is refused. (The close and this look are ordered against
    // the reservation and the drain's count, so one side always sees the other.)
    if (closed_.load(std::memory_order_seq_cst)) {
        free_.fetch_add(1, std::memory_order_seq_cst);
        return false;
    }
    auto* node = new Node;
    node->event = std::move(event);
    Node* previous = head_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
    doorbell_.ring();
    return true;
}

std::optional<SiemEventPtr> SiemQueue::try_pop() {
    Node* next = tail_->next.load(std::memory_order_acquire);
    // A producer between its swap and its link makes the list look empty for
    // a moment; it rings the doorbell once linked.
    if (next == nullptr) return std::nullopt;
    SiemEventPtr event = std::move(next->event);
    delete tail_;
    tail_ = next;
    free_.fetch_add(1, std::memory_order_acq_rel);
    return event;
}

void SiemQueue::close() {
    closed_.store(true, std::memory_order_seq_cst);
    doorbell_.ring();
}

}  // namespace kelm::siem
