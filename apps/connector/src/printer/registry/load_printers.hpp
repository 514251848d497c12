// Start-up of the printer set: the configuration file's printers with the
// run-time set laid over them, one worker each; and the job log's daily
// retention.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "printer/registry/printer_registry.hpp"

namespace kelm::printer {

// Never fails: a printer whose definition or driver is refused is logged
// and left out; its run-time entry stays in the set.
std::shared_ptr<PrinterRegistry> load_printer_registry(const std::vector<PrinterConfig>& configured,
                                                       const std::optional<std::filesystem::path>& runtime_path,
                                                       JobLogRef job_log, const boost::asio::any_io_executor& executor,
                                                       const boost::asio::any_io_executor& blocking,
                                                       const DriverFactory& drivers);

// Opens the job log in `data_dir` (printers run unlogged when it does not
// open), loads the printers, closes the downtimes the previous run left open
// when assurance is enabled and there is a job log, and publishes the
// registry. The caller installs line assurance. Never fails; returns what it
// published.
std::shared_ptr<PrinterRegistry> start_printers(const std::vector<PrinterConfig>& configured,
                                                const std::filesystem::path& data_dir, secrets::MasterKeyRef key,
                                                bool assurance_enabled, const boost::asio::any_io_executor& executor,
                                                const boost::asio::any_io_executor& blocking,
                                                const DriverFactory& drivers);

inline constexpr std::uint32_t kJobLogRetentionDays = 90;

// Prunes at once and then once a day, on the blocking pool; never returns.
boost::asio::awaitable<void> job_log_prune_task(JobLogRef job_log, std::uint32_t retention_days,
                                                boost::asio::any_io_executor blocking);

// Ends the scan windows that have closed, on the blocking pool, every
// `period`; never returns.
boost::asio::awaitable<void> assurance_sweep_task(std::shared_ptr<LineAssurance> engine,
                                                  std::chrono::milliseconds period,
                                                  boost::asio::any_io_executor blocking);

}  // namespace kelm::printer
