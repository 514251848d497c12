// One service at a time on a data directory, seen through the program: a
// second service that reaches the directory a running one uses stops at
// start-up with the reason, and leaves what the first one keeps there as it
// was.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;

class StateDirLockProcess : public kelm::startup::test_support::ServiceProcessTest {
protected:
    std::string approvals(const std::string& sql) {
        auto db = kelm::db::Connection::open((dir / "data" / "approvals.db").string());
        EXPECT_TRUE(db) << db.error().chain();
        if (!db) return {};
        auto held = (*db)->lock().value();
        if (sql.starts_with("SELECT")) {
            auto s = held.prepare(sql);
            EXPECT_TRUE(s) << s.error().chain();
            return s && s->step().value_or(false) ? s->text(0) : std::string("<none>");
        }
        auto done = held.exec(sql);
        EXPECT_TRUE(done) << done.error().chain();
        return {};
    }
};

TEST_F(StateDirLockProcess, ASecondServiceOnTheDirectoryStopsBeforeItTouchesAStore) {
    const fs::path config = write_config();
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // A hand-over in progress, as the running service would hold it: the
    // start-up of a service that takes over the directory marks such a row
    // interrupted.
    approvals(
        "INSERT INTO approvals (node_id, pipeline, source, machine_id, frame_ts, value_json, title, role, "
        "status, created_ms, resume) VALUES ('ap', 'p', 's', 'm', 't', '{}', 'T', 'operator', 'approved', 1, "
        "'running')");

    // The same directory through the environment, from a configuration that
    // names another one.
    const fs::path elsewhere = dir / "elsewhere.yaml";
    {
        std::string text = read_file(config);
        const std::string data_line = "data_dir: " + (dir / "data").string();
        const auto at = text.find(data_line);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, data_line.size(), "data_dir: " + (dir / "other").string());
        std::ofstream(elsewhere) << text;
    }
    struct Case {
        std::string what;
        fs::path config;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const std::vector<Case> cases = {
        {"the same configuration", config, {}},
        {"the directory named by KELM_DATA_DIR", elsewhere, {{"KELM_DATA_DIR", (dir / "data").string()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto second = run_to_end({c.config.string()}, dir, {"KELM_DATA_DIR", "KELM_LOG"}, c.env);
        EXPECT_EQ(second.status, 1) << second.out << second.err;
        EXPECT_NE(second.err.find("state directory " + (dir / "data").string() +
                                  " is in use by another kelm-loom process"),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(second.out.find("Starting connector"), std::string::npos) << second.out;
        EXPECT_EQ(approvals("SELECT resume FROM approvals"), "running");
    }
    EXPECT_FALSE(fs::exists(dir / "other" / "approvals.db"));

    // However the first one ends, the directory is free again.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    EXPECT_EQ(approvals("SELECT resume FROM approvals"), "interrupted");
}

}  // namespace
