// The periodic tasks of line assurance in the active instance: the deadline
// sweep and the printer status poll, each on a ticker whose first tick comes
// at once and whose missed ticks are dropped, never made up.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "assurance/engine/assurance_engine.hpp"

namespace kelm::printer {
class PrinterRegistry;
}

namespace kelm::assurance {

// The next tick after a cycle that ended at `now`: the first whole multiple
// of `period` after `first` that lies after `now`, at least `next`.
Clock::time_point next_tick(Clock::time_point first, Clock::time_point next, Clock::duration period,
                            Clock::time_point now);

// Every `sweep_ms`; goes to the blocking pool only when something waits.
boost::asio::awaitable<void> run_assurance_sweep(std::shared_ptr<AssuranceEngine> engine,
                                                 boost::asio::any_io_executor blocking);
// Every `status_poll_secs`: the enabled printers asked together, one cycle
// handed to the engine.
boost::asio::awaitable<void> run_printer_status_poll(std::shared_ptr<AssuranceEngine> engine,
                                                     boost::asio::any_io_executor blocking);
// Never fails: an error becomes the report's "{kind}: {message}".
boost::asio::awaitable<PrinterStatusReport> poll_printer_status(std::shared_ptr<printer::PrinterRegistry> registry,
                                                                std::string printer_id,
                                                                std::optional<std::string> line);

}  // namespace kelm::assurance
