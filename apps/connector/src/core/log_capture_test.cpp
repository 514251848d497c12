#include "core/log_capture_test_support.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kelm::core::test_support {
namespace {

// The code under test logs from threads of its own while tests open and
// close captures of the same logger; neither side may see the other's
// changes half made.
TEST(LogCapture, CapturesComeAndGoWhileAnotherThreadLogs) {
    const std::string target = "kelm_loom::test::log_capture";
    // Only captures hear this logger, not the console. The first capture
    // adds the fan-out to the logger's sinks, which only holds before any
    // other thread logs through it.
    module_logger(target)->sinks().clear();
    { LogCapture first(target); }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const auto logger = module_logger(target);
        while (!stop.load()) logger->warn("from the writer");
    });
    for (int i = 0; i < 200; ++i) {
        LogCapture capture(target);
        module_logger(target)->info("capture {}", i);
        const auto lines = capture.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "info: capture " + std::to_string(i)), lines.end());
    }
    stop = true;
    writer.join();

    // Two captures at once both see a line, and the outer one goes on
    // hearing the logger after the inner one closed.
    {
        LogCapture outer(target);
        {
            LogCapture inner(target);
            module_logger(target)->error("both");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"error: both"});
        }
        module_logger(target)->error("outer only");
        EXPECT_EQ(outer.lines(), (std::vector<std::string>{"error: both", "error: outer only"}));
    }
}

}  // namespace
}  // namespace kelm::core::test_support
