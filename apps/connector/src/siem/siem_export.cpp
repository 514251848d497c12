// The exporter slot, the switches and the fan-out of one event.
#include "siem/siem_export.hpp"

#include <algorithm>

namespace kelm::siem {
namespace {

// Written with release semantics and read with acquire, so a thread that sees the pointer also
// sees the handles filled in before the install.
std::atomic<SiemExporter*> g_exporter{nullptr};
std::atomic<bool> g_audit{false};
std::atomic<bool> g_alerts{false};
std::atomic<bool> g_logs{false};
std::atomic<std::uint8_t> g_log_threshold{0};

}  // namespace

void SiemSinkStats::set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(text);
}

// Returns a copy made under the lock, so the caller never reads the text while a worker replaces
// it.
std::optional<std::string> SiemSinkStats::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

// A stream needs both its switch and the sink's consent; a missing list consents to everything.
// With audit and alerts switched on and a list of [logs, alerts], the result is {false, true,
// false}.
SiemStreamFlags sink_streams(const SiemSources& switches, const SinkConfig& sink) {
    auto listed = [&](std::string_view word) {
        return !sink.sources || std::ranges::find(*sink.sources, word) != sink.sources->end();
    };
    return {switches.audit && listed("audit"), switches.alerts && listed("alerts"), switches.logs && listed("logs")};
}

SiemExporter::~SiemExporter() {
    // Closing comes first: a worker asleep on an open queue would leave the join waiting forever.
    for (auto& handle : handles) handle.queue->close();
    std::lock_guard lock(workers_mutex);
    for (auto& worker : workers) worker.join();
}

void SiemExporter::emit(SiemEvent event) const {
    // Read before the move below empties `event`. The value is also the index into `streams`, so
    // the enum order and the array order must stay in step.
    const auto stream = static_cast<std::size_t>(event.stream);
    // One immutable event is shared by all the queues, so a further sink costs a reference count
    // and not a copy.
    auto shared = std::make_shared<const SiemEvent>(std::move(event));
    for (const auto& handle : handles) {
        if (!handle.streams[stream]) continue;
        if (!handle.queue->try_push(shared)) handle.stats->dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void SiemExporter::signal_stop() {
    // The flag is set before any doorbell rings, so a woken worker finds it. The queues stay open
    // here.
    stop->store(true, std::memory_order_seq_cst);
    for (const auto& handle : handles) handle.queue->doorbell().ring();
}

void emit_siem_event(SiemEvent event) {
    if (const auto* exporter = g_exporter.load(std::memory_order_acquire)) exporter->emit(std::move(event));
}

SiemExporter* installed_siem_exporter() {
    return g_exporter.load(std::memory_order_acquire);
}

bool install_siem_exporter(std::unique_ptr<SiemExporter>& exporter) {
    SiemExporter* expected = nullptr;
    // The exchange succeeds only on an empty slot. Ownership is given up after that, so a refused
    // exporter is still held by the caller's pointer.
    if (!g_exporter.compare_exchange_strong(expected, exporter.get(), std::memory_order_acq_rel)) return false;
    // Lives for the rest of the process: producers read it without a lock.
    exporter.release();
    return true;
}

bool siem_audit_on() {
    return g_audit.load(std::memory_order_relaxed);
}
bool siem_alerts_on() {
    return g_alerts.load(std::memory_order_relaxed);
}
bool siem_logs_on() {
    return g_logs.load(std::memory_order_relaxed);
}
std::uint8_t siem_log_threshold() {
    return g_log_threshold.load(std::memory_order_relaxed);
}

std::uint8_t log_threshold_of(std::string_view log_level) {
    if (log_level == "error") return 3;
    if (log_level == "warn") return 4;
    if (log_level == "info") return 6;
    return 7;
}

void set_siem_switches(bool audit, bool alerts, bool logs, std::uint8_t log_threshold) {
    g_audit.store(audit, std::memory_order_relaxed);
    g_alerts.store(alerts, std::memory_order_relaxed);
    g_logs.store(logs, std::memory_order_relaxed);
    // With logs off, the stored threshold is 0 whatever the level says, which makes the log sink
    // return before it looks at a record.
    g_log_threshold.store(logs ? log_threshold : 0, std::memory_order_relaxed);
}

}  // namespace kelm::siem
