// Start, stop, status and test of the SIEM export.
#include "siem/siem_service.hpp"

#include <nlohmann/json.hpp>

#include "privacy/masking.hpp"
#include "siem/http_bulk_sink.hpp"
#include "siem/siem_worker.hpp"
#include "siem/syslog_sink.hpp"

namespace kelm::siem {
namespace {

// A queue cannot count this many places.
constexpr std::uint64_t kQueueCapacityBound = std::uint64_t{1} << 61;

// The thread captures its own shares of the counter and the bell, not the exporter, so it can
// still report its end after being detached.
void start_worker(SiemExporter& exporter, SiemWorkerInputs inputs) {
    auto ended = exporter.ended;
    auto bell = exporter.ended_bell;
    std::lock_guard lock(exporter.workers_mutex);
    exporter.workers.emplace_back([inputs = std::move(inputs), ended, bell]() mutable {
        run_siem_worker(std::move(inputs));
        // Counts before ringing, so that a stop woken by the bell finds the new count.
        ended->fetch_add(1, std::memory_order_seq_cst);
        bell->ring();
    });
}

// After a failed start: the closed queues end the workers started so far.
void discard(SiemExporter& exporter) {
    for (auto& handle : exporter.handles) handle.queue->close();
    std::lock_guard lock(exporter.workers_mutex);
    for (auto& worker : exporter.workers) worker.join();
    // A joined thread cannot be joined again, and the exporter's destructor joins whatever is
    // still listed.
    exporter.workers.clear();
}

}  // namespace

// Every alternative other than `SyslogSink` goes to the HTTP builder, so a new kind of sink that
// is not HTTP needs its own branch here.
SiemSinkBuild build_siem_sink(const SiemSinkConfig& settings, const std::string& host) {
    if (const auto* syslog = std::get_if<SyslogSink>(&settings)) return build_syslog_sink(*syslog, host);
    return build_http_bulk_sink(settings, host);
}

// All or nothing: returns an exporter with one running worker per sink, or the text of the first
// problem with no worker left behind. Nothing is installed yet; producers reach these queues only
// after `activate_siem_export`.
std::variant<std::unique_ptr<SiemExporter>, std::string> launch_siem_export(const SiemConfig& config,
                                                                            std::string host,
                                                                            const SiemSinkBuilder& builder,
                                                                            SiemClock* clock) {
    if (auto problem = config.validate()) return std::move(*problem);
    if (config.queue_capacity >= kQueueCapacityBound) {
        return "queue_capacity must be below " + std::to_string(kQueueCapacityBound);
    }
    auto exporter = std::make_unique<SiemExporter>();
    exporter->host = std::move(host);
    exporter->switches = config.sources;
    exporter->log_level = config.log_level;
    exporter->batch = config.batch;
    exporter->retry = config.retry;
    exporter->sinks = config.sinks;
    for (std::size_t i = 0; i < config.sinks.size(); ++i) {
        const auto& entry = config.sinks[i];
        auto sink = builder(entry.settings, exporter->host);
        if (auto* error = std::get_if<std::string>(&sink)) {
            // The failing entry has neither handle nor worker yet, so the handles cover every
            // worker started. If the third sink fails, two queues are closed and two workers
            // joined.
            discard(*exporter);
            return std::move(*error);
        }
        SiemSinkHandle handle{entry.label(i), std::string(siem_sink_kind(entry.settings)),
                              std::make_shared<SiemQueue>(config.queue_capacity), std::make_shared<SiemSinkStats>(),
                              sink_streams(config.sources, entry)};
        // Worker and handle share the same queue and counters, which lets `emit` feed the worker
        // and `siem_status` look at its numbers. This has to precede the push below, which moves
        // the handle away.
        start_worker(*exporter, SiemWorkerInputs{handle.label, std::move(std::get<0>(sink)), handle.queue,
                                                 handle.stats, config.batch, config.retry, exporter->stop, clock});
        exporter->handles.push_back(std::move(handle));
    }
    return exporter;
}

std::optional<std::string> activate_siem_export(std::unique_ptr<SiemExporter> exporter) {
    // A stream counts as on only if some sink takes it. With logs switched on but every sink
    // listing just audit, `logs` ends up false and producers need not build log events.
    bool audit = false, alerts = false, logs = false;
    for (const auto& h : exporter->handles) {
        audit = audit || h.streams[0];
        alerts = alerts || h.streams[1];
        logs = logs || h.streams[2];
    }
    // Must be read before the install, which leaves `exporter` null when it succeeds.
    const std::uint8_t threshold = log_threshold_of(exporter->log_level);
    if (!install_siem_exporter(exporter)) {
        discard(*exporter);
        return "SIEM export already started";
    }
    // Comes after the install, so a refused second exporter leaves the switches of the running one
    // untouched.
    set_siem_switches(audit, alerts, logs, threshold);
    return std::nullopt;
}

// Asks all workers to finish and waits up to `limit`; false means that some were still running
// then. The threads are swapped out under the lock, so two callers never join the same one, and a
// later call finds none and returns true at once.
bool stop_siem_export(SiemExporter& exporter, SiemClock& clock, std::chrono::milliseconds limit) {
    std::vector<std::thread> taken;
    {
        std::lock_guard lock(exporter.workers_mutex);
        taken.swap(exporter.workers);
    }
    if (taken.empty()) return true;
    const auto deadline = clock.now() + limit;
    exporter.signal_stop();
    const auto all = static_cast<std::uint32_t>(taken.size());
    for (;;) {
        // The bell is read before the count. If the last worker ends between the check and the
        // wait, the bell has moved on from `seen` and the wait does not sleep through it. With one
        // of two workers done, `seen` is 1 and the second ring makes it 2.
        const std::uint32_t seen = exporter.ended_bell->value();
        if (exporter.ended->load(std::memory_order_seq_cst) >= all) {
            // A counted worker has only its ring and return left, so these joins are short.
            for (auto& t : taken) t.join();
            return true;
        }
        // Checked after the count, so workers that finished right at the deadline still count as
        // stopped, and a limit of zero still gets one look.
        if (clock.now() >= deadline) break;
        clock.wait(*exporter.ended_bell, seen, deadline);
    }
    // What they still hold is lost; the exporter outlives them.
    for (auto& t : taken) t.detach();
    return false;
}

bool stop_siem_export() {
    auto* exporter = installed_siem_exporter();
    // An empty slot means there is nothing to stop, which counts as success.
    return exporter == nullptr || stop_siem_export(*exporter, system_siem_clock());
}

// Each counter is loaded on its own while workers may be running, so the numbers of one reply need
// not belong to the same instant.
nlohmann::json siem_status(const SiemExporter* exporter) {
    if (exporter == nullptr) return {{"enabled", false}, {"sinks", nlohmann::json::array()}};
    auto sinks = nlohmann::json::array();
    for (const auto& h : exporter->handles) {
        auto streams = nlohmann::json::array();
        for (auto s : {SiemStream::audit, SiemStream::alerts, SiemStream::logs}) {
            if (h.streams[static_cast<std::size_t>(s)]) streams.push_back(stream_word(s));
        }
        const auto last_ok = h.stats->last_ok_at.load();
        auto last_error = h.stats->last_error();
        sinks.push_back({{"batches", h.stats->batches.load()},
                         {"dropped", h.stats->dropped.load()},
                         {"failed", h.stats->failed.load()},
                         {"kind", h.kind},
                         {"last_error", last_error ? nlohmann::json(*last_error) : nlohmann::json(nullptr)},
                         {"last_ok_at", last_ok > 0 ? nlohmann::json(last_ok) : nlohmann::json(nullptr)},
                         {"name", h.label},
                         {"queued", h.queue->queued()},
                         {"retried", h.stats->retried.load()},
                         {"sent", h.stats->sent.load()},
                         {"streams", std::move(streams)}});
    }
    // The `streams` object here shows the configured switches, while each sink's own list above is
    // already narrowed by its `sources`. A stream can be true here and appear under no sink.
    return {{"batch",
             {{"flush_secs", exporter->batch.flush_secs},
              {"max_bytes", exporter->batch.max_bytes},
              {"max_events", exporter->batch.max_events}}},
            {"enabled", true},
            {"host", exporter->host},
            {"retry",
             {{"initial_ms", exporter->retry.initial_ms},
              {"max_attempts", exporter->retry.max_attempts},
              {"max_ms", exporter->retry.max_ms}}},
            {"sinks", std::move(sinks)},
            {"streams",
             {{"alerts", exporter->switches.alerts},
              {"audit", exporter->switches.audit},
              {"log_level", exporter->log_level},
              {"logs", exporter->switches.logs}}}};
}

// Builds fresh sinks from the kept settings and sends on the calling thread, bypassing queues,
// workers and their counters. Unlike a launch, a sink that cannot be built only adds its error,
// and the rest are still tried.
std::variant<SiemTestResults, std::string> siem_send_test(const SiemExporter* exporter,
                                                          const SiemSinkBuilder& builder) {
    if (exporter == nullptr) return std::string(kSiemNotEnabled);
    auto event = std::make_shared<const SiemEvent>(SiemEvent::create(
        SiemStream::alerts, 6, "Test event from kelm-loom: SIEM delivery is working.", {{"kind", "test"}}));
    const SiemEventPtr batch[] = {event};
    SiemTestResults results;
    for (std::size_t i = 0; i < exporter->sinks.size(); ++i) {
        const auto& entry = exporter->sinks[i];
        auto sink = builder(entry.settings, exporter->host);
        if (auto* error = std::get_if<std::string>(&sink)) {
            results.emplace_back(entry.label(i), std::move(*error));
            continue;
        }
        // An empty optional means delivered. A failure text is redacted before it goes into the
        // results.
        auto failure = std::get<0>(sink)->send(batch);
        results.emplace_back(entry.label(i), failure ? std::optional<std::string>(privacy::redact_text(
                                                           std::move(failure->text)))
                                                     : std::nullopt);
    }
    return results;
}

// The overall `ok` needs at least one sink and no error: with one delivery and one failure it is
// false, though the first entry still says true. An outcome that is only a text becomes a single
// entry under the name "config".
nlohmann::json siem_test_reply(const std::variant<SiemTestResults, std::string>& outcome) {
    auto results = nlohmann::json::array();
    bool ok = false;
    if (const auto* off = std::get_if<std::string>(&outcome)) {
        results.push_back({{"error", *off}, {"ok", false}, {"sink", "config"}});
    } else {
        const auto& list = std::get<SiemTestResults>(outcome);
        ok = !list.empty();
        for (const auto& [label, error] : list) {
            if (error) {
                ok = false;
                results.push_back({{"error", *error}, {"ok", false}, {"sink", label}});
            } else {
                results.push_back({{"ok", true}, {"sink", label}});
            }
        }
    }
    return {{"ok", ok}, {"results", std::move(results)}};
}

}  // namespace kelm::siem
