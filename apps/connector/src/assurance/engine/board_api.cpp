/*
 * Answers a line board request by checking that the engine and the printer registry are running,
 * then building the board in one pooled task from a printer snapshot taken beforehand.
 */
#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/assurance_engine.hpp"

namespace kelm::assurance {

boost::asio::awaitable<AssuranceResult<LineBoard>> AssuranceApi::line_board(std::optional<std::string> line) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto registry = printer::printer_registry();
    if (!registry)
        co_return std::unexpected(AssuranceError{AssuranceErrorKind::NotRunning, "printer registry is not running"});
    auto printers = (*registry)->snapshots();
    // The task owns its engine handle, snapshots and line filter.
    co_return co_await on_pool([engine = std::move(*engine), p = std::move(printers), line] {
        return build_line_board(*engine, p, line, core::Instant::now());
    });
}

}  // namespace kelm::assurance
