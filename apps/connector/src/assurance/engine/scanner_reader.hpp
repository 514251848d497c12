// One code scanner on the line: its link kept open over TCP or serial, each
// line read turned into a code and handed to the engine, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "assurance/assurance_settings.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "printer/link/printer_link.hpp"

namespace kelm::assurance {

inline constexpr std::chrono::milliseconds kScannerConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kScannerIoTimeout{30000};
inline constexpr std::chrono::seconds kScannerMaxBackoff{30};

// The wait before a reconnect; tests replace the timer.
using ScannerWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// The code a received line carries (terminator already cut off by the
// link): decoded with U+FFFD, trimmed, the prefix stripped once, trimmed
// again. Empty: nothing to hand on.
std::string scanned_code(const printer::link::Bytes& line, const std::optional<std::string>& strip_prefix);

// Never ends by itself. `io_timeout`: how long a read waits; tests shorten it.
boost::asio::awaitable<void> run_scanner_reader(ScannerConfig scanner, std::shared_ptr<AssuranceEngine> engine,
                                                boost::asio::any_io_executor blocking, ScannerWait wait = {},
                                                std::chrono::milliseconds io_timeout = kScannerIoTimeout);

}  // namespace kelm::assurance
