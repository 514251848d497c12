// The NATS telemetry sink: the flow's `nats` sink target fills its bounded
// queue without waiting; one thread publishes each record into the telemetry
// stream and waits for the stream's acknowledgement before the next. It
// connects on first use, so a server that is down only holds the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bus/bus_settings.hpp"
#include "core/ack.hpp"
#include "core/error.hpp"
#include "flow/sinks/sink_outlets.hpp"

namespace kelm::sinks::nats {

inline constexpr std::size_t kSinkQueueCapacity = 4096;
// What the queued records hold: 4,096 records of megabytes each, queued
// while the server is away, would be gigabytes. A record alone in the
// queue is taken whatever its size; the server judges it.
inline constexpr std::size_t kSinkQueueBytes = std::size_t{64} << 20;
inline constexpr unsigned kPublishAttempts = 3;

// `dropped` of the outlet counts the records the queue refused.
struct NatsSinkStats {
    std::optional<std::string> last_error() const {
        std::lock_guard lock(mutex);
        return last_error_text;
    }
    void set_last_error(std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        last_error_text = std::move(text);
    }
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> publish_dropped{0};
    std::atomic<bool> ready{false};

private:
    mutable std::mutex mutex;
    std::optional<std::string> last_error_text;
};

struct NatsSinkTiming {
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_cap{30000};
    // The stream check and each publish.
    int step_seconds = 10;
    // Each of the shutdown's two waits.
    std::chrono::milliseconds shutdown_wait{5000};
    std::chrono::milliseconds reconnect_wait{2000};
};

class NatsTelemetrySink : public NatsOutlet, public std::enable_shared_from_this<NatsTelemetrySink> {
public:
    // Fails with the stream age's error; never waits for the server.
    static Result<std::shared_ptr<NatsTelemetrySink>> open(const bus::NatsConfig& config, NatsSinkTiming timing = {});
    ~NatsTelemetrySink() override;

    std::string subject_prefix() const override { return prefix_; }
    // The sink targets' door: a queued message holds a new part of the
    // record's acknowledgement; a refused one holds none, so the sink node's
    // own answer decides.
    OutletSend try_send(std::string subject, std::string payload, const core::Ack* ack) override;
    // Queues `part` with the message: it settles Done once the stream
    // acknowledged it and Retry when it is given up (refused here, failed
    // three times, or still unconfirmed at shutdown).
    OutletSend enqueue(std::string subject, std::string payload, std::optional<core::Ack> part = std::nullopt);

    const NatsSinkStats& stats() const { return *stats_; }
    // "{prefix}.*": the telemetry stream's only subject.
    const std::string& subject_filter() const { return filter_; }
    // Messages in the queue, a flush marker included.
    std::size_t queued() const;

    // Ready once every record queued before it is handled or the waits ran
    // out; then the publishing thread is stopped and what is still queued
    // is settled Retry.
    std::future<void> flush_and_shutdown();
    // The same, blocking.
    void shutdown();

    struct Item;
    struct Shared;

private:
    // Queues the message with what `part` gives, unless stopped or full.
    OutletSend push(std::string subject, std::string payload, const std::function<std::optional<core::Ack>()>& part);
    NatsTelemetrySink(std::string prefix, std::string filter, std::shared_ptr<Shared> shared);
    std::string prefix_;
    std::string filter_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<NatsSinkStats> stats_;
    std::thread thread_;
};

// `telemetry_subject` without its trailing dots.
std::string telemetry_prefix(std::string_view subject);

}  // namespace kelm::sinks::nats
