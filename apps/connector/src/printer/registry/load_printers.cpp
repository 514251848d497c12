/*
 * Builds the printer registry at start-up and keeps the job log short. start_printers opens the
 * job log, has load_printer_registry merge the two printer sets and start the workers, then closes
 * old downtimes and publishes the result. A failure on the way is logged and start-up goes on with
 * what is left. job_log_prune_task runs apart from this as its own coroutine and needs only the
 * job log and the blocking pool.
 */
#include "printer/registry/load_printers.hpp"

#include <algorithm>

#include <spdlog/logger.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"

namespace kelm::printer {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> registry_log() {
    static const auto log = core::module_logger("kelm_loom::printer::registry");
    return log;
}

}  // namespace

std::shared_ptr<PrinterRegistry> load_printer_registry(const std::vector<PrinterConfig>& configured,
                                                       const std::optional<std::filesystem::path>& runtime_path,
                                                       JobLogRef job_log, const asio::any_io_executor& executor,
                                                       const asio::any_io_executor& blocking,
                                                       const DriverFactory& drivers) {
    auto runtime = read_runtime_printers(runtime_path);

    // One definition per id; a later one wins (the configuration check
    // refuses duplicates before start-up).
    std::map<std::string, PrinterConfig> by_id;
    for (const auto& c : configured) by_id.insert_or_assign(c.id, c);

    std::map<std::string, std::pair<PrinterConfig, PrinterOrigin>> merged;
    // Copies, not moves: by_id is handed to the registry later as the record of what was
    // configured.
    for (const auto& [id, c] : by_id) merged.emplace(id, std::pair{c, PrinterOrigin::config});
    for (const auto& [id, entry] : runtime) {
        // An entry without a printer is a removal marker. It takes a configured printer out and
        // does nothing for an unknown id: configured a and b, with a run-time a and a marker for
        // b, leave only the run-time a.
        if (entry) {
            merged.insert_or_assign(id, std::pair{*entry, PrinterOrigin::runtime});
        } else {
            merged.erase(id);
        }
    }

    auto registry = std::make_shared<PrinterRegistry>(std::move(job_log), blocking);
    for (const auto& [id, def] : merged) {
        auto entry = start_printer_worker(executor, drivers, def.first, def.second);
        if (!entry) {
            registry_log()->error("printer '{}' skipped: {}", id, entry.error().message);
            continue;
        }
        registry->put(id, std::move(*entry));
    }
    // Both maps are moved away only here, once merged has been built from them. The run-time set
    // goes over whole, with its markers and the printers skipped above, so that saving it later
    // loses none of them.
    registry->set_sources(std::move(by_id), std::make_shared<RuntimePrinterSet>(runtime_path, std::move(runtime)));
    registry->set_worker_start(executor, drivers);
    return registry;
}

std::shared_ptr<PrinterRegistry> start_printers(const std::vector<PrinterConfig>& configured,
                                                const std::filesystem::path& data_dir, secrets::MasterKeyRef key,
                                                bool assurance_enabled, const asio::any_io_executor& executor,
                                                const asio::any_io_executor& blocking, const DriverFactory& drivers) {
    static const auto main_log = core::module_logger("kelm_loom");
    JobLogRef job_log;
    if (auto opened = JobLog::open((data_dir / "printer_jobs.db").string(), std::move(key)); opened) {
        job_log = std::move(*opened);
    } else {
        main_log->warn("printer job log unavailable: {}. Printer jobs run unlogged.", opened.error().chain());
    }
    auto registry =
        load_printer_registry(configured, data_dir / "printers.runtime.json", job_log, executor, blocking, drivers);
    if (const auto count = registry->snapshots().size(); count > 0) main_log->info("Printers: {} configured", count);

    if (assurance_enabled && job_log) {
        // A printer last seen down or in fault was not down while the
        // service was stopped: its state restarts as unknown.
        const auto log = core::module_logger("kelm_loom::assurance::engine");
        if (auto open_downtimes = job_log->latest_events(); !open_downtimes) {
            log->error("assurance: cannot close open downtimes: {}", open_downtimes.error().chain());
        } else {
            // One time for the whole pass, so the closing events of a restart share the same
            // timestamp.
            const auto ts = job_log_time(core::Instant::now());
            for (const auto& e : *open_downtimes) {
                // Other states are left as they stand. A printer last seen down gets a further
                // event with the state unknown on the same line; a failed write is logged and the
                // next printer is still tried.
                if (e.state != "down" && e.state != "fault") continue;
                if (auto r = job_log->record_event(ts, e.printer_id, e.line, "unknown", "connector restarted"); !r)
                    log->error("assurance: cannot close open downtimes: {}", r.error().chain());
            }
        }
    }
    // Published last, so whoever asks for the registry finds its printers loaded and the old
    // downtimes dealt with.
    set_printer_registry(registry);
    return registry;
}

// job_log must not be null, as it is used without a check on the pool.
asio::awaitable<void> job_log_prune_task(JobLogRef job_log, std::uint32_t retention_days,
                                         asio::any_io_executor blocking) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        // Errors and exceptions both end inside the loop, so a failed prune costs one round and
        // not the task.
        try {
            // Capturing job_log by reference holds because this coroutine's frame waits for the
            // pool's answer.
            auto prune = [&job_log, retention_days] { return job_log->prune(retention_days); };
            auto removed = co_await core::call_blocking(blocking, std::move(prune));
            if (!removed) {
                registry_log()->warn("printer job log prune failed: {}", removed.error().chain());
            } else if (*removed > 0) {
                registry_log()->info("printer job log: pruned {} row(s)", *removed);
            }
        } catch (const std::exception& e) {
            registry_log()->warn("printer job log prune task failed: {}", e.what());
        }
        // The 24 hours count from the end of a prune, so the time of day drifts a little. The wait
        // stands outside the try: when it is cancelled it throws and ends the task.
        timer.expires_after(std::chrono::seconds(86400));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace kelm::printer
