// The requests of one page of queued rows, built in order on a thread of the
// page's own while the worker sends the row before: signing a batch envelope
// (two HMACs over tens of kilobytes) then overlaps the previous send instead
// of following it. A request is built at most one row ahead, so each attempt
// still carries a timestamp of its own, at most one send old.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "sinks/push/push_protocol.hpp"

namespace kelm::sinks::push {

class RequestsAhead {
public:
    using Prepared = std::variant<net::HttpRequest, PushOutcome>;

    // Builds ahead only for a page of more than one row that holds a batch
    // envelope; a page of single records is built on the caller's thread.
    RequestsAhead(std::span<const QueuedPush> rows, const PushSettings& settings);
    // Waits for a build under way, then lets the thread go.
    ~RequestsAhead();
    RequestsAhead(const RequestsAhead&) = delete;
    RequestsAhead& operator=(const RequestsAhead&) = delete;

    // Row `index`'s request; rows are taken in order, each once.
    Prepared take(std::size_t index);

private:
    struct Built {
        std::optional<Prepared> request;
        std::exception_ptr failed;
    };
    void build_ahead();
    Prepared build(std::size_t index) const;

    std::span<const QueuedPush> rows_;
    const PushSettings& settings_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Built> built_;
    // The thread builds rows below `wanted_`; `next_` is its next row.
    std::size_t wanted_ = 2;
    std::size_t next_ = 1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kelm::sinks::push
