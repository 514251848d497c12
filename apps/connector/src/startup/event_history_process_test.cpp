// The event history as start-up opens it, seen through the running service:
// `events.db` in the data directory behind the log route, and a file that is
// no database leaving the service up with the history in memory.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;

class EventHistoryService : public kelm::startup::test_support::ServiceProcessTest {};

TEST_F(EventHistoryService, TheLogReadsEventsDbOrTheMemoryStandIn) {
    struct Case {
        std::string_view name;
        bool junk;
    };
    for (const Case c : {Case{"a fresh data directory", false}, Case{"a file that is no database", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        if (c.junk) std::ofstream(dir / "data" / "events.db") << "not an SQLite database, only text";
        start({write_config().string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
        const std::string answer = get("/api/events/log", bearer());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_NE(answer.find(R"({"events":[]})"), std::string::npos) << answer;
        const std::string logged = read_file(dir / "stdout") + read_file(dir / "stderr");
        EXPECT_EQ(logged.find("event history unavailable (") != std::string::npos, c.junk) << logged;
        if (!c.junk) EXPECT_GT(fs::file_size(dir / "data" / "events.db"), 0U);
        ::kill(pid, SIGTERM);
        EXPECT_EQ(wait_exit(60s), 0);
    }
}

}  // namespace
