/*
 * Keeps a scanner's link open and feeds what it sends to the engine until the task is cancelled.
 * The outer loop opens the link and waits longer after each failure; the inner loop reads lines,
 * turns each into a code and has the engine match it on the blocking executor. The next line is
 * read only once that match is done, so scans reach the engine in the order they were read.
 * Connection state and read counts are written to the engine along the way.
 */
#include "assurance/engine/scanner_reader.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::assurance {

namespace asio = boost::asio;
using printer::link::PrinterErrorKind;
using printer::link::PrinterLink;

namespace {

std::shared_ptr<spdlog::logger> scanner_log() {
    static const auto log = core::module_logger("kelm_loom::assurance::scanner");
    return log;
}

asio::awaitable<void> timer_wait(std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

std::string_view outcome_word(const ScanOutcome& outcome) {
    if (std::holds_alternative<ScanVerified>(outcome)) return "verified";
    if (std::holds_alternative<ScanMismatch>(outcome)) return "mismatch";
    return "unexpected";
}

}  // namespace

std::string scanned_code(const printer::link::Bytes& line, const std::optional<std::string>& strip_prefix) {
    // The code below is a view into this string, so the string has to live until the copy is made
    // on return.
    const std::string decoded =
        core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
    std::string_view code = core::trim_unicode(decoded);
    // The prefix is looked for only at the start and removed once: with the prefix ]C1, the line
    // ]C1]C1D4 gives ]C1D4, while C3]C1 is left as it is.
    if (strip_prefix && !strip_prefix->empty() && code.starts_with(*strip_prefix)) {
        code.remove_prefix(strip_prefix->size());
        code = core::trim_unicode(code);
    }
    return std::string(code);
}

asio::awaitable<void> run_scanner_reader(ScannerConfig scanner, std::shared_ptr<AssuranceEngine> engine,
                                         asio::any_io_executor blocking, ScannerWait wait,
                                         std::chrono::milliseconds io_timeout) {
    if (!wait) wait = &timer_wait;
    const auto log = scanner_log();
    const auto max_len = static_cast<std::size_t>(scanner.max_len);
    std::chrono::seconds backoff{1};
    const auto back_off = [&]() -> asio::awaitable<void> {
        // The wait comes before the doubling, so failures in a row wait 1, 2, 4, 8 and 16 seconds,
        // then 30 each time, since 32 is cut to the maximum.
        co_await wait(backoff);
        backoff = std::min(backoff * 2, kScannerMaxBackoff);
    };
    for (;;) {
        auto opened = co_await PrinterLink::open(scanner.transport, kScannerConnectTimeout, io_timeout);
        if (!opened) {
            // A stop can also show up as a failed open. Checking for it first keeps a stopped
            // reader from reporting its scanner as disconnected.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
            const std::string text = opened.error().text();
            log->debug("scanner '{}': {}", scanner.id, text);
            engine->set_scanner_state(scanner.id, false, text);
            co_await back_off();
            continue;
        }
        auto link = std::move(*opened);
        engine->set_scanner_state(scanner.id, true, std::nullopt);
        // A successful open is enough to start the waits over, even if no code is ever read on the
        // link.
        backoff = std::chrono::seconds{1};
        for (;;) {
            auto line = co_await link.read_until(scanner.terminator, max_len);
            if (!line) {
                // Stopped: the link goes with the task, nothing to report.
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                    co_return;
                const auto& error = line.error();
                // A scanner with nothing to read is idle, not broken, so the link and the
                // connected state stay as they are.
                if (error.kind == PrinterErrorKind::timeout) continue;
                // An over-long line is told from a broken link by the wording of the link's
                // message. If that wording changes, this case falls through to a reconnect.
                if (error.kind == PrinterErrorKind::transport &&
                    error.message.find("without terminator") != std::string::npos) {
                    log->warn("scanner '{}': dropped a line longer than {} bytes", scanner.id, scanner.max_len);
                    // Throws away the rest of the long line; otherwise its tail would be read as a
                    // code of its own.
                    co_await link.drain();
                    continue;
                }
                const std::string text = error.text();
                log->warn("scanner '{}': {}; reconnecting", scanner.id, text);
                engine->set_scanner_state(scanner.id, false, text);
                break;
            }
            std::string code = scanned_code(*line, scanner.strip_prefix);
            if (code.empty()) continue;
            // Recorded before the match, so the read counts even if the scan task then fails.
            engine->record_scanner_read(scanner.id, code, core::format_rfc3339_millis(core::Instant::now()));
            ScanBody scan;
            scan.code = std::move(code);
            scan.printer_id = scanner.printer;
            scan.line = scanner.line;
            scan.scanner = scanner.id;
            try {
                // Capturing by reference works because this coroutine stays suspended, with both
                // objects alive, until the call has finished.
                auto match = [&engine, &scan] { return engine->on_scan(scan, Clock::now()); };
                const auto outcome = co_await core::call_blocking(blocking, std::move(match));
                log->debug("scanner '{}': {}", scanner.id, outcome_word(outcome));
            } catch (const std::exception& e) {
                log->error("scanner '{}': scan task failed: {}", scanner.id, e.what());
            }
        }
        // The link closes here, before the wait.
        { auto closing = std::move(link); }
        // Reached only after a link that had opened was lost, so this wait is one second.
        co_await back_off();
    }
}

}  // namespace kelm::assurance
