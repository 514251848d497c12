/*
 * Starts the printers together with line assurance and the job log's pruning, and takes them down
 * again in a fixed order. `start` publishes the assurance settings, starts the printer registry,
 * attaches an engine if assurance is enabled and there is a job log, and spawns the prune task on
 * a strand. `shutdown` cancels that task on the same strand, stops the engine's tasks and then
 * empties the engine and registry slots. `restart` is a shutdown followed by a new start whose
 * tasks this object takes over.
 */
#include "startup/printer_startup.hpp"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "assurance/assurance_config_slot.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "config/app_config.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/registry/load_printers.hpp"
#include "secrets/master_key.hpp"

namespace kelm::startup {

namespace asio = boost::asio;

struct PrinterServices::Tasks {
    // The tasks and their cancellation share one strand: signals are not
    // thread-safe.
    asio::strand<asio::any_io_executor> strand;
    // One signal per task: a signal's slot takes one handler.
    asio::cancellation_signal prune;
    // Set by the first `shutdown`; later calls, the destructor's included, return at once.
    bool stopped = false;
};

PrinterServices::PrinterServices(std::shared_ptr<Tasks> tasks) : tasks_(std::move(tasks)) {}

PrinterServices::~PrinterServices() {
    shutdown();
}

std::unique_ptr<PrinterServices> PrinterServices::start(const config::AppConfig& cfg,
                                                        const std::filesystem::path& data_dir,
                                                        const asio::any_io_executor& runtime,
                                                        const asio::any_io_executor& blocking) {
    assurance::set_assurance_config(cfg.assurance);
    auto registry = printer::start_printers(cfg.printers, data_dir, secrets::master_key(), cfg.assurance.enabled,
                                            runtime, blocking, &printer::drivers::make_printer_driver);
    // The engine works on the registry's job log, so without one none is made, even with assurance
    // enabled.
    if (cfg.assurance.enabled && registry->job_log()) {
        auto engine = std::make_shared<assurance::AssuranceEngine>(cfg.assurance, registry->job_log());
        registry->set_assurance(engine);
        assurance::set_assurance_engine(std::move(engine));
    }
    // Made even when there is no job log to prune: `shutdown` returns early on null tasks and
    // would then leave the slots filled.
    auto tasks = std::shared_ptr<Tasks>(new Tasks{asio::make_strand(runtime)});
    // The completion handler holds `tasks`, so the signal outlives the coroutine bound to its
    // slot. It drops the task's exception.
    const auto keep = [tasks](const std::exception_ptr&) {};
    if (const auto& job_log = registry->job_log()) {
        asio::co_spawn(tasks->strand, printer::job_log_prune_task(job_log, printer::kJobLogRetentionDays, blocking),
                       asio::bind_cancellation_slot(tasks->prune.slot(), keep));
    }
    return std::unique_ptr<PrinterServices>(new PrinterServices(std::move(tasks)));
}

void PrinterServices::restart(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                              const asio::any_io_executor& runtime, const asio::any_io_executor& blocking) {
    shutdown();
    // Moving `tasks_` out leaves the temporary with null, so its destructor's `shutdown` does
    // nothing. Otherwise it would stop what was just started.
    tasks_ = std::move(start(cfg, data_dir, runtime, blocking)->tasks_);
}

void PrinterServices::shutdown() {
    if (!tasks_ || tasks_->stopped) return;
    tasks_->stopped = true;
    // Emitted on the tasks' strand; waited for, so nothing touches the
    // signals after this returns.
    std::promise<void> emitted;
    asio::post(tasks_->strand, [tasks = tasks_, &emitted] {
        tasks->prune.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    // Needs a thread running the runtime executor; called from the strand itself, this would wait
    // forever.
    emitted.get_future().wait();
    // Line assurance's sweep, poll and scanner readers end with the upkeep:
    // a reader left running would hold its scanner.
    if (auto engine = assurance::assurance_engine()) engine->stop_tasks();
    assurance::set_assurance_engine(nullptr);
    printer::set_printer_registry(nullptr);
}

}  // namespace kelm::startup
