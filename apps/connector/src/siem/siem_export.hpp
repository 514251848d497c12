// The started SIEM export of the process: one handle per sink (its queue,
// counters and streams), the process-wide exporter slot that start-up fills
// once, the producer switches, and `emit_siem_event`, which hands an event
// to every sink that takes its stream without ever waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "siem/siem_event.hpp"
#include "siem/siem_queue.hpp"
#include "siem/siem_settings.hpp"

namespace kelm::siem {

struct SiemSinkStats {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> retried{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::int64_t> last_ok_at{0};  // Unix ms; 0 until the first delivery

    void set_last_error(std::optional<std::string> text);
    std::optional<std::string> last_error() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
};

// Indexed by SiemStream.
using SiemStreamFlags = std::array<bool, 3>;

// The section's switch for each stream, narrowed by a sink's own `sources`
// list when it has one (an empty list takes nothing).
SiemStreamFlags sink_streams(const SiemSources& switches, const SinkConfig& sink);

struct SiemSinkHandle {
    std::string label;
    std::string kind;
    std::shared_ptr<SiemQueue> queue;
    std::shared_ptr<SiemSinkStats> stats;
    SiemStreamFlags streams{};
};

// What every worker follows: set once at shutdown, with each queue's doorbell
// rung so sleeping workers see it.
using SiemStopFlag = std::shared_ptr<std::atomic<bool>>;

struct SiemExporter {
    std::vector<SiemSinkHandle> handles;
    std::string host;
    SiemSources switches;
    std::string log_level;
    BatchConfig batch;
    RetryConfig retry;
    std::vector<SinkConfig> sinks;  // for the test delivery
    SiemStopFlag stop = std::make_shared<std::atomic<bool>>(false);

    SiemExporter() = default;
    // One that is never installed closes its queues and waits for its workers.
    ~SiemExporter();
    SiemExporter(const SiemExporter&) = delete;
    SiemExporter& operator=(const SiemExporter&) = delete;

    // The running workers, taken out once by the stop; each counts itself
    // out on `ended` when it returns.
    std::mutex workers_mutex;
    std::vector<std::thread> workers;
    std::shared_ptr<std::atomic<std::uint32_t>> ended = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<SiemDoorbell> ended_bell = std::make_shared<SiemDoorbell>();

    // Puts a share of `event` into the queue of every handle taking its
    // stream; a full or closed queue counts `dropped` instead.
    void emit(SiemEvent event) const;
    // Sets the stop flag and wakes every worker.
    void signal_stop();
};

// Nothing when the slot is empty (before start-up, or export off).
void emit_siem_event(SiemEvent event);

// The slot: empty, or the exporter for the rest of the process.
SiemExporter* installed_siem_exporter();
// Takes `exporter` over; false, leaving it with the caller, when the slot
// is already filled.
bool install_siem_exporter(std::unique_ptr<SiemExporter>& exporter);

// Producer switches, read without a lock before an event is built.
bool siem_audit_on();
bool siem_alerts_on();
bool siem_logs_on();
// 0 when no sink takes logs; else the highest severity number exported.
std::uint8_t siem_log_threshold();
// error 3, warn 4, info 6, anything else 7.
std::uint8_t log_threshold_of(std::string_view log_level);
void set_siem_switches(bool audit, bool alerts, bool logs, std::uint8_t log_threshold);

}  // namespace kelm::siem
