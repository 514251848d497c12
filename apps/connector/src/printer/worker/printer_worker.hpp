// One printer's worker: the only task that talks to the printer. It owns the
// link and the driver, takes requests from a bounded queue one at a time so
// two jobs never interleave on the wire, keeps the link open between
// requests and retries once on a fresh link only where that cannot print a
// job twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "flow/node_env/async_semaphore.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/link/printer_error.hpp"
#include "printer/link/printer_link.hpp"
#include "printer/transport_settings.hpp"

namespace kelm::printer::worker {

using driver::JobPlan;
using driver::PrinterDriver;
using link::PrinterError;
using link::PrinterErrorKind;
using link::PrinterResult;

inline constexpr std::size_t kQueueCapacity = 64;

struct StatusRequest {};
// Status: one live status exchange. JobPlan: print one job.
using WorkerRequest = std::variant<StatusRequest, JobPlan>;

struct StatusAnswer {
    // The driver's status object with `fault` set by the worker.
    nlohmann::json status;
};
struct JobAnswer {
    driver::StepNotes steps;
};
using WorkerAnswer = std::variant<StatusAnswer, JobAnswer>;

class WorkerQueue;

// The sending end of a worker's queue. The worker stops once every sender
// is gone and it has served what was queued before.
using WorkerSender = std::shared_ptr<WorkerQueue>;

struct WorkerOptions {
    TransportConfig transport;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{3000};
    std::shared_ptr<const PrinterDriver> driver;
    // Shared with the registry entry: true while a link is open.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    // Taken when the worker starts and held to its end: a worker that
    // replaces another for the same printer opens no link while the other
    // still serves what was queued to it, so the two never write to the
    // printer at once or read each other's replies. None: not waited for.
    std::shared_ptr<const pipeline::node_env::AsyncSemaphore> turn;
};

// Starts the worker task on `executor`; its sending end.
WorkerSender start_worker(const boost::asio::any_io_executor& executor, WorkerOptions settings);

// Queues the request and waits for its answer, both within `deadline`.
// Errors: unavailable "printer worker stopped", timeout "printer did not
// finish within {ms}ms (queued behind other jobs or not answering)". A
// caller cancelled while it waits gets operation_aborted thrown instead.
boost::asio::awaitable<PrinterResult<WorkerAnswer>> call(WorkerSender sender, WorkerRequest request,
                                                         std::chrono::milliseconds deadline);

// The one summarising `fault` text of a driver's status object, or null.
nlohmann::json status_fault(const nlohmann::json& status);

// "host:port", or the serial path.
std::string peer_address(const TransportConfig& transport);

}  // namespace kelm::printer::worker
