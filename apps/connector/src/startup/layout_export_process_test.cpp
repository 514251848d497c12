// The repository layout through the built program: `export` run as its own
// process over a data directory, and the service started with
// `git.auto_commit` committing its deploys into a real git repository.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/git/run_git.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

constexpr const char* kLayoutFlow = R"({"flows":[{"id":"main","name":"Main"},{"id":"line 2","name":"Line 2"}],
  "nodes":[{"id":"src","type":"source","match":"orders:web","flow":"main"},
           {"id":"p","type":"pass","flow":"line 2","note":"${var:PLANT}"}],
  "edges":[{"id":"e1","from":"src","to":"p"}]})";

// What the service deploys: no variable references, which it would refuse.
constexpr const char* kLayoutServiceFlow = R"({"flows":[{"id":"main","name":"Main"},{"id":"line 2","name":"Line 2"}],
  "nodes":[{"id":"src","type":"source","match":"orders:web","flow":"main"},
           {"id":"keep","type":"sink","sink":"storage","flow":"main"},
           {"id":"src2","type":"source","match":"orders:shop","flow":"line 2"},
           {"id":"keep2","type":"sink","sink":"storage","flow":"line 2"}],
  "edges":[{"id":"e1","from":"src","to":"keep"},{"id":"e2","from":"src2","to":"keep2"}]})";

// Serves two kinds of process: `export`, which runs to its end through `run`, and the service,
// which is started and then spoken to over HTTP.
class LayoutExport : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // In `HTTP/1.1 200` the code starts at offset 9 and is three characters long. An answer of 12
    // characters or fewer gives 0, which no test takes for a success.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    // Parsing is told not to throw: a malformed body gives a discarded value, and an answer
    // without a header end gives null.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // Runs the program to its end; the exit status.
    int run(const std::vector<std::string>& args) {
        // The tests compare `stdout` and `stderr` after a run as that run's output alone, so each
        // start has to begin these files anew.
        start(args);
        return wait_exit(120s);
    }
    // A failing git command is recorded as a test failure and yields an empty string. EXPECT_TRUE
    // is used because ASSERT_TRUE cannot stand in a function that returns a value.
    std::string git(const fs::path& repo, const std::vector<std::string>& args) {
        auto out = kelm::release::git::run_git(repo, "test", args);
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : std::string();
    }
    // The directory is created first, since opening a stream does not create missing parents.
    void write_data_flow(const fs::path& data, const std::string& text) {
        fs::create_directories(data);
        std::ofstream(data / "flow.json") << text;
    }
};

TEST_F(LayoutExport, ExportsADataDirectoryAndSecondRunRewritesNothing) {
    const fs::path data = dir / "plain";
    const fs::path repo = dir / "repo";
    // A flow.json wrapping the document in `flow`, as the service writes it.
    write_data_flow(data, fmt::format(R"({{"version":3,"flow":{}}})", kLayoutFlow));
    // The data directory's own event type joins the layout; shipped ones do not.
    fs::create_directories(data / "events");
    std::ofstream(data / "events" / "order.paid.json") << R"({"name":"order.paid","description":"A paid order",
        "owner":"Finance","schema":{"type":"object"}})";
    // Files of the repository's own, outside the layout; the export has to leave both alone.
    fs::create_directories(repo / "tests");
    std::ofstream(repo / "tests" / "case.json") << "{}";
    std::ofstream(repo / "notes.md") << "notes";

    ASSERT_EQ(run({"export", "--dir", repo.string(), "--data-dir", data.string()}), 0) << read_file(dir / "stderr");
    // The counts follow from the input: two flows, two nodes and one edge from the document, the
    // one event type from the data directory, and PLANT as the variable.
    EXPECT_EQ(read_file(dir / "stdout"),
              fmt::format("exported 2 flows, 2 nodes, 1 edges, 1 event types, 0 lookup schemas, 1 variable names to {}\n",
                          repo.string()));
    EXPECT_TRUE(fs::exists(repo / "flows" / "line%202.json"));
    EXPECT_NE(read_file(repo / "catalogue" / "order.paid.json").find("\"owner\": \"Finance\""), std::string::npos);
    // Only the name is written, with an empty value to be filled in.
    EXPECT_EQ(read_file(repo / "vars.example.json"), "{\n  \"PLANT\": \"\"\n}\n");
    // The export counted 0 lookup schemas and must not create the missing database while looking
    // for them.
    EXPECT_FALSE(fs::exists(data / "lookups.db"));
    EXPECT_EQ(read_file(repo / "notes.md"), "notes");
    EXPECT_TRUE(fs::exists(repo / "tests" / "case.json"));

    // Every file is dated a day back, so a rewrite during the second run shows as a changed time
    // however quickly it follows the first.
    const auto old_time = fs::file_time_type::clock::now() - 24h;
    for (const auto& e : fs::recursive_directory_iterator(repo))
        if (e.is_regular_file()) fs::last_write_time(e.path(), old_time);
    ASSERT_EQ(run({"export", "--dir", repo.string(), "--data-dir", data.string()}), 0) << read_file(dir / "stderr");
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
        // Unchanged content must leave the file untouched, and no backup copy may appear beside
        // it.
        if (e.is_regular_file()) EXPECT_EQ(fs::last_write_time(e.path()), old_time) << e.path();
        EXPECT_FALSE(e.path().string().ends_with(".bak")) << e.path();
    }
}

// Status 2 stands for arguments the program cannot use, status 1 for a well-formed call that fails
// in its work.
TEST_F(LayoutExport, UsageErrorsAndFailures) {
    const fs::path data = dir / "plain";
    write_data_flow(data, kLayoutFlow);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;
    };
    const std::string repo = (dir / "repo").string();
    // `-1`, `7a` and an empty value are refused as version numbers, while `+7` is accepted: that
    // case gets as far as looking for `versions.db` and fails there with status 1.
    const std::vector<Case> cases{
        {{"export", "--version", "-1", "--dir", repo}, 2, "export: --version needs a version number"},
        {{"export", "--version", "7a", "--dir", repo}, 2, "export: --version needs a version number"},
        {{"export", "--version=", "--dir", repo}, 2, "export: --version needs a version number"},
        {{"export", "--data-dir", data.string()}, 2, "export: --dir is required"},
        {{"export", "--dir", repo, "--data-dir", data.string(), "--version", "+7"}, 1,
         fmt::format("export: {} does not exist: this data dir has no version history", (data / "versions.db").string())},
        {{"export", "--dir", repo, "--data-dir", (dir / "empty").string()}, 1,
         fmt::format("export: {} does not exist: nothing deployed in this data dir", (dir / "empty" / "flow.json").string())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.first_line;
        const std::string err = read_file(dir / "stderr");
        // Only the first line is compared, so further text may follow it.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    }
}

// The link stands where the export would write the flow `main`. Written through, it would
// overwrite a file outside the target directory.
TEST_F(LayoutExport, ASymbolicLinkInTheTargetFailsTheExportAndNothingOutsideChanges) {
    const fs::path data = dir / "plain";
    write_data_flow(data, kLayoutFlow);
    const fs::path repo = dir / "repo";
    const fs::path outside = dir / "outside";
    fs::create_directories(repo / "flows");
    fs::create_directories(outside);
    std::ofstream(outside / "main.json") << "precious";
    fs::create_symlink(outside / "main.json", repo / "flows" / "main.json");
    EXPECT_EQ(run({"export", "--dir", repo.string(), "--data-dir", data.string()}), 1);
    EXPECT_EQ(read_file(dir / "stderr"), fmt::format("export: {}: {} is a symbolic link; refused\n", repo.string(),
                                                     (repo / "flows" / "main.json").string()));
    EXPECT_EQ(read_file(outside / "main.json"), "precious");
    // The refusal also leaves no `document.json` behind, although that file itself had no link in
    // its way.
    EXPECT_FALSE(fs::exists(repo / "document.json"));
}

// Deploys twice, then exports the recorded version and compares it with what was committed.
TEST_F(LayoutExport, ServiceCommitsEachDeployAndExportReadsTheRecordedVersion) {
    const fs::path repo = dir / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    // Overrides a signing setting from the machine's own git configuration, which could make the
    // commit need a key.
    git(repo, {"config", "commit.gpgsign", "false"});
    const fs::path config = write_config(fmt::format("\ngit:\n  auto_commit: true\n  repo: {}\n", repo.string()));
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");

    const std::string deployed =
        request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{},"message":"First layout"}})", kLayoutServiceFlow));
    ASSERT_EQ(status_of(deployed), 200) << deployed;
    const json answer = body_of(deployed);
    // A missing version falls back to 0, which the next line rejects.
    const auto version = answer.value("version", std::uint64_t{0});
    ASSERT_GT(version, 0u) << deployed;
    // A failed commit does not change the status 200; it arrives as a warning in the answer, so
    // the text is searched for it.
    EXPECT_EQ(answer.dump().find("git auto-commit failed"), std::string::npos) << deployed;
    EXPECT_EQ(git(repo, {"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "First layout\n");
    // The seeded lookup tables and example apps may join; nothing else may.
    const std::string names = git(repo, {"show", "--name-only", "--format=", "HEAD"});
    // The newline belongs to each search text, so a longer file name with the same beginning does
    // not match.
    for (const char* file : {"document.json\n", "flows/line%202.json\n", "flows/main.json\n", "vars.example.json\n"})
        EXPECT_NE(names.find(file), std::string::npos) << names;
    std::istringstream lines(names);
    for (std::string line; std::getline(lines, line);) {
        const bool layout = line.starts_with("flows/") || line.starts_with("catalogue/") ||
                            line.starts_with("lookups/") || line == "document.json" || line == "vars.example.json" ||
                            line == "apps.json";
        EXPECT_TRUE(layout) << line;
    }

    // The same flow again: recorded, but nothing to commit.
    ASSERT_EQ(status_of(request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{}}})", kLayoutServiceFlow))), 200);
    // The count stays at 1: a deploy that leaves the layout as it was adds no empty commit.
    EXPECT_EQ(git(repo, {"rev-list", "--count", "HEAD"}), "1\n");

    ::kill(pid, SIGTERM);
    // The service has to be gone before the export opens the same data directory; any exit status
    // from 0 up will do.
    ASSERT_GE(wait_exit(60s), 0);
    const fs::path exported = dir / "exported";
    // The version from the deploy's answer is passed with a leading `+`, which the option accepts.
    ASSERT_EQ(run({"export", "--dir", exported.string(), "--data-dir", (dir / "data").string(), "--version",
                   fmt::format("+{}", version)}),
              0)
        << read_file(dir / "stderr");
    // The commit and the export must give the same text for the same version.
    EXPECT_EQ(read_file(exported / "flows" / "main.json"), read_file(repo / "flows" / "main.json"));
    // Only two deploys were made here, so 999 is a valid number without a record: status 1, not 2.
    EXPECT_EQ(run({"export", "--dir", exported.string(), "--data-dir", (dir / "data").string(), "--version", "999"}), 1);
    EXPECT_EQ(read_file(dir / "stderr"), fmt::format("export: version 999 is not in {} (unknown or pruned)\n",
                                                     (dir / "data" / "versions.db").string()));
}

}  // namespace

namespace {

// `git.repo` names a directory that does not exist. The deploy itself must still succeed and only
// carry the git failure in its warnings.
TEST_F(LayoutExport, AFailingGitStepIsAWarningOfASuccessfulDeploy) {
    const fs::path missing = dir / "no-repo";
    const fs::path config = write_config(fmt::format("\ngit:\n  auto_commit: true\n  repo: {}\n", missing.string()));
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    const std::string deployed = request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{}}})", kLayoutServiceFlow));
    ASSERT_EQ(status_of(deployed), 200) << deployed;
    const json warnings = body_of(deployed)["warnings"];
    const std::string expected = fmt::format(
        "git auto-commit failed: git.repo '{}' does not exist (create it and run `git init`)", missing.string());
    bool found = false;
    // Other warnings may be present, so one exact match is enough; an entry without `message`
    // compares as empty.
    for (const auto& w : warnings) found = found || w.value("message", "") == expected;
    EXPECT_TRUE(found) << deployed;
    // The service reports the missing repository and does not create it.
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
