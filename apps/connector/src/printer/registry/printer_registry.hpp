// The printer registry: every running printer with its worker's queue and
// live state, the job log and the line-assurance slot. `submit` is the one
// road a print job takes to a printer, for flows, the API and tools alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/joblog/job_log.hpp"
#include "printer/printer_settings.hpp"
#include "printer/registry/line_assurance.hpp"
#include "printer/registry/runtime_printers.hpp"
#include "printer/worker/printer_worker.hpp"

namespace kelm::printer {

using link::PrinterError;
using link::PrinterErrorKind;
using link::PrinterResult;

enum class PrinterOrigin : std::uint8_t { config, runtime };

struct LastJob {
    std::string ts, status, detail;
    bool operator==(const LastJob&) const = default;
};

// Never edited in place: a change builds a new entry with a new worker.
struct PrinterEntry {
    PrinterConfig config;
    worker::WorkerSender worker;
    std::shared_ptr<std::atomic<bool>> connected;
    driver::ConfirmLevel confirms = driver::ConfirmLevel::none;
    PrinterOrigin origin = PrinterOrigin::config;
    std::atomic<std::uint64_t> jobs_ok{0};
    std::atomic<std::uint64_t> jobs_failed{0};

    std::optional<LastJob> last_job() const;
    void set_last_job(LastJob job);

private:
    mutable std::mutex last_mu_;
    std::optional<LastJob> last_;
};
using PrinterEntryRef = std::shared_ptr<PrinterEntry>;

struct PrinterSnapshot {
    PrinterConfig config;
    PrinterOrigin origin = PrinterOrigin::config;
    bool connected = false;
    driver::ConfirmLevel confirms = driver::ConfirmLevel::none;
    std::uint64_t jobs_ok = 0;
    std::uint64_t jobs_failed = 0;
    std::optional<LastJob> last_job;
};
PrinterSnapshot printer_snapshot(const PrinterEntry& entry);

// Builds a printer's driver after its definition passed its checks; the
// check's text on refusal. The protocol drivers provide the real one.
using DriverFactory = std::function<Result<std::shared_ptr<const driver::PrinterDriver>>(const PrinterConfig&)>;

// Checks the definition, builds its driver and starts its worker.
Result<PrinterEntryRef> start_printer_worker(const boost::asio::any_io_executor& executor, const DriverFactory& drivers,
                                             const PrinterConfig& config, PrinterOrigin origin);

// What the caller asks one printer to do, in logical names.
struct JobRequest {
    std::optional<std::string> message;
    std::optional<std::string> counter;
    std::map<std::string, std::string> fields;
};

struct JobContext {
    std::optional<std::int64_t> invocation_id;
    std::string source;
    std::vector<std::string> mask;
    std::optional<std::string> order, batch, lot, product, code;
    std::optional<std::chrono::milliseconds> timeout;
};

struct JobReport {
    std::optional<std::int64_t> log_id;
    std::string printer_id;
    std::vector<std::string> steps;
    std::string confirmation;
    std::string verify;
    std::uint64_t duration_ms = 0;
};

// a * b and a + b, stopping at the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// 8 x timeout_ms + 2 x connect_timeout_ms + 2000 ms.
std::uint64_t base_deadline_ms(const PrinterConfig& config);
// The job deadline without a context timeout: the base, plus the printed
// confirmation's own limit when the job waits for one.
std::uint64_t job_deadline_ms(const PrinterConfig& config);

// The job's native form under the printer's maps; an `invalid` error for a
// job the printer cannot take. Empty when nothing is mapped.
PrinterResult<driver::JobPlan> plan_job(const PrinterConfig& config, const JobRequest& job);

// A line's name with the ids of the printers configured on it.
using LinePrinters = std::pair<std::string, std::vector<std::string>>;

class PrinterRegistry {
public:
    // `blocking` runs the job log and line-assurance work off the I/O threads.
    PrinterRegistry(JobLogRef job_log, boost::asio::any_io_executor blocking)
        : job_log_(std::move(job_log)), blocking_(std::move(blocking)) {}

    std::optional<PrinterEntryRef> lookup(const std::string& id) const;
    std::vector<PrinterSnapshot> snapshots() const;
    // The printers that have a line, grouped by it: lines in byte order of
    // their names, ids in order within each.
    std::vector<LinePrinters> printers_by_line() const;
    void put(const std::string& id, PrinterEntryRef entry);
    void remove(const std::string& id);

    void set_assurance(std::shared_ptr<LineAssurance> engine);
    std::shared_ptr<LineAssurance> assurance() const;
    const JobLogRef& job_log() const { return job_log_; }
    // The pool the job log's statements run on.
    const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }

    // What loading built the printer set from, for later API changes: the
    // configuration file's printers by id and the run-time set.
    void set_sources(std::map<std::string, PrinterConfig> configured, std::shared_ptr<RuntimePrinterSet> runtime) {
        configured_ = std::move(configured);
        runtime_ = std::move(runtime);
    }
    const std::map<std::string, PrinterConfig>& configured() const { return configured_; }
    const std::shared_ptr<RuntimePrinterSet>& runtime() const { return runtime_; }

    // Where new workers run and how their drivers are built, for printers
    // added or replaced while the service runs.
    void set_worker_start(boost::asio::any_io_executor executor, DriverFactory drivers) {
        worker_executor_ = std::move(executor);
        drivers_ = std::move(drivers);
    }
    const boost::asio::any_io_executor& worker_executor() const { return worker_executor_; }
    // The definition's checks with its driver built; the check's message.
    Result<void> check_definition(const PrinterConfig& config) const;
    Result<PrinterEntryRef> start_worker(const PrinterConfig& config, PrinterOrigin origin) const;

    // One live status exchange.
    boost::asio::awaitable<PrinterResult<nlohmann::json>> request(std::string id) const;
    // Runs one job and records its outcome whatever it is.
    boost::asio::awaitable<PrinterResult<JobReport>> submit(std::string id, JobRequest job, JobContext context);

private:
    mutable std::shared_mutex printers_mu_;
    std::map<std::string, PrinterEntryRef> printers_;
    JobLogRef job_log_;
    boost::asio::any_io_executor blocking_;
    mutable std::shared_mutex assurance_mu_;
    std::shared_ptr<LineAssurance> assurance_;
    std::map<std::string, PrinterConfig> configured_;
    std::shared_ptr<RuntimePrinterSet> runtime_;
    boost::asio::any_io_executor worker_executor_;
    DriverFactory drivers_;
};

// The process-wide slot of the running registry.
void set_printer_registry(std::shared_ptr<PrinterRegistry> registry);
// The running registry, or the 503 error "printer registry is not running".
Result<std::shared_ptr<PrinterRegistry>> printer_registry();

}  // namespace kelm::printer
