// What every sink offers the rest of the service: delivery of one record with
// its acknowledgement, the sink's entry in the status view, its fullness for
// the engine's back-pressure and its drain in the ordered shutdown. The sink
// node delivers through this alone; the kinds implement it in their folders
// and the kind table (`sinks/kinds/sink_table`) builds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "core/machine_record.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::sinks {

// One record as a sink node hands it to each selected sink.
struct SinkRecord {
    std::string_view source;
    const core::CanonicalMachineData& record;
    // The bound of each sink's answer.
    std::chrono::milliseconds timeout;
    // The record's acknowledgement, none when it has none. A sink that
    // confirms later takes one part of it with what it queues and settles
    // that part then; the delivery does not wait for it.
    const core::Ack* ack = nullptr;
    // The push sink answers only once its queue has stored the record, so
    // an acknowledgement settled after the delivery means it is stored.
    bool await_store = false;
};

// A sink's answer to one delivery: "ok" or "queued" when it took the record,
// "unconfigured" when it is not there, else what went wrong ("error",
// "blocked", "dropped", "timeout") with its message.
struct SinkOutcome {
    std::string sink;
    std::string status;
    std::optional<std::string> message;
    // A failure no later attempt can change (a record too large to publish).
    bool permanent = false;

    bool accepted() const { return status == "ok" || status == "queued"; }
    bool operator==(const SinkOutcome&) const = default;
};

// A sink's entry in the status view's sink list.
struct SinkHealth {
    std::string name;
    std::uint64_t published = 0;
    std::uint64_t dropped = 0;
    bool connected = false;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> backlog;
    std::uint64_t blocked = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual SinkKind kind() const = 0;
    // Never fails as a whole: every problem is an outcome.
    virtual boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) = 0;
    // None for a sink the status view does not list.
    virtual std::optional<SinkHealth> status() const { return std::nullopt; }
    // Set while the sink is full under `on_full: block`: how long until its
    // sender should try again (zero when the sink cannot tell).
    virtual std::optional<std::chrono::milliseconds> full_retry_in() const { return std::nullopt; }
    // Starts writing out what the sink holds; the future is ready once it
    // has (a promise dropped unanswered counts as done). None for a sink
    // that holds nothing of its own.
    virtual std::optional<std::future<void>> drain() { return std::nullopt; }
};

}  // namespace kelm::sinks
