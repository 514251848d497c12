/*
 * Runs the built executable as a child process and checks its exit status, standard output and
 * standard error, each on its own. The fixture clears the environment variables that could sway a
 * load and makes one directory to run in and another for the captured streams. run_loom starts the
 * child, waits for it and reads the captures back into a LoomRun. The last test needs no process
 * and checks load_error_line directly.
 */
#include "config/load/check_config.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kelm_testing/checkout_paths.hpp>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using load_testing::EnvGuard;
using load_testing::read_file;
using load_testing::TempDir;

namespace fs = std::filesystem;

// `status` stays -1 when the fork or the wait fails or a signal ends the child. 120 means that the
// child's set-up failed and 121 that execv did, so neither can pass for the expected 0 or 1.
struct LoomRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built executable in `cwd` with standard output and standard
// error captured apart.
// Standard output goes to `stdout_path` when one is given.
LoomRun run_loom(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture_dir,
                 const fs::path& stdout_path = {}) {
    const fs::path out_file = stdout_path.empty() ? capture_dir / "stdout.txt" : stdout_path;
    const fs::path err_file = capture_dir / "stderr.txt";
    std::vector<std::string> argv_text = {kelm::checkout::loom_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // argv holds pointers into argv_text, so they are taken once that vector is complete; a later
    // insertion could move the strings and leave the pointers dangling. execv also needs the
    // closing null pointer.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Both files are opened before chdir, so a relative capture path would still be taken
        // against the directory of the test and not against `cwd`.
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves the child without running the exit handlers or flushing the stdio buffers
        // that it copied from the test process.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    LoomRun run;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    // A caller's own stdout_path is not read back and `out` stays empty: /dev/full, for one,
    // yields zero bytes without end when read.
    if (stdout_path.empty()) run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

class CheckConfigCommand : public ::testing::Test {
protected:
    // The child inherits the environment of the test process, so a KELM_DATA_DIR set on the
    // developer's machine could change the printed data directory. KELM_T_UNSET must be absent for
    // the case that expects its error.
    void SetUp() override {
        for (const char* name : {"KELM_DATA_DIR", "KELM_MASTER_KEY", "KELM_MASTER_KEY_FILE", "CREDENTIALS_DIRECTORY",
                                 "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_T_UNSET"}) {
            env.set(name, std::nullopt);
        }
        fs::create_directories(work);
        fs::create_directories(capture);
    }

    // Members are initialised in the order of declaration, and `work` and `capture` are built from
    // `tmp`, so `tmp` has to stay above them.
    TempDir tmp;
    EnvGuard env;
    fs::path work = tmp.path() / "work";
    fs::path capture = tmp.path() / "capture";
};

TEST_F(CheckConfigCommand, ExampleConfigurationPrintsTheConfirmationLine) {
    const fs::path example = kelm::checkout::source_dir() / "examples" / "config.yaml";
    const LoomRun run = run_loom({"--check-config", example.string()}, work, capture);
    EXPECT_EQ(run.status, 0) << run.err;
    // The example keeps its state in ./data, taken against the working
    // directory; it names no push endpoint.
    EXPECT_EQ(run.out, "Config OK: connector 'example' \u2192 , data dir " + (work / "./data").string() + "\n");
    EXPECT_EQ(run.err, "");
}

// Standard output on a full disk: the confirmation (or the version) was
// never written, so the run fails and says why.
TEST_F(CheckConfigCommand, AnAnswerThatCannotBeWrittenFails) {
    const fs::path example = kelm::checkout::source_dir() / "examples" / "config.yaml";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-config", example.string()}, std::vector<std::string>{"--version"}}) {
        SCOPED_TRACE(args.front());
        // /dev/full opens normally and fails each write with "no space left", which stands in for
        // a full disk without filling one.
        const LoomRun run = run_loom(args, work, capture, "/dev/full");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: cannot write to standard output\n");
    }
}

TEST_F(CheckConfigCommand, LinesAndExitStatusForEachOutcome) {
    struct Case {
        std::string name;
        std::string yaml;
        int status;
        std::string out;
        std::string err;
    };
    const fs::path dir = tmp.path() / "state";
    // A case with status 1 and an empty `err` does not expect silence: it marks a message whose
    // wording is left open, as for the two documents.
    const std::vector<Case> cases = {
        {"credentials hidden",
         "connector:\n  name: line-1\n  data_dir: " + dir.string() +
             "\n  push_endpoint: https://user:pw@example.com/api/inbound-webhooks/receive/tok\n"
             "  hmac_secret: test-signing-secret\n",
         0,
         "Config OK: connector 'line-1' \u2192 https://***@example.com/api/inbound-webhooks/receive/***, data dir " +
             dir.string() + "\n",
         ""},
        {"plain error", "connector:\n  backfill:\n    start: 2024-01-02T00:00:00Z\n    end: 2024-01-01T00:00:00Z\n", 1,
         "", "Config INVALID: connector.backfill.start must not be after end\n"},
        {"error with a cause", "connector:\n  push_endpoint: ${KELM_T_UNSET}\n", 1, "",
         "Config INVALID: config key `connector.push_endpoint`: Environment variable KELM_T_UNSET required but not "
         "set\n"},
        {"two documents", "connector: {}\n---\nconnector: {}\n", 1, "", ""},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp.write(c.name + ".yaml", c.yaml);
        const LoomRun run = run_loom({"--check-config", file.string()}, work, capture);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        if (c.err.empty() && c.status == 1) {
            // The YAML reader's own wording; only the line's shape is fixed.
            EXPECT_TRUE(run.err.starts_with("Config INVALID: ")) << c.name << ": " << run.err;
            // The first newline must also be the last character, which proves that the message is
            // a single line.
            EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
        }
    }
}

// The first run gives no path and finds config.yaml in the working directory. The second gives two
// paths before the flag, and the later one is loaded; missing.yaml would have failed. The third
// shows that a path after the flag counts too.
TEST_F(CheckConfigCommand, PathIsTheLastArgumentAndDefaultsToConfigYaml) {
    tmp.write("work/config.yaml", "connector:\n  name: default-file\n  data_dir: /srv/d\n");
    const fs::path other = tmp.write("other.yaml", "connector:\n  name: other\n  data_dir: /srv/o\n");

    LoomRun run = run_loom({"--check-config"}, work, capture);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Config OK: connector 'default-file' \u2192 , data dir /srv/d\n");

    run = run_loom({"missing.yaml", other.string(), "--check-config"}, work, capture);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Config OK: connector 'other' \u2192 , data dir /srv/o\n");

    run = run_loom({"--check-config", "missing.yaml"}, work, capture);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The file name appears as it was typed, not made absolute.
    EXPECT_EQ(run.err,
              "Config INVALID: Failed to read config file 'missing.yaml' (pass the path as the first argument; see "
              "config.example.yaml): No such file or directory\n");
}

TEST_F(CheckConfigCommand, LogLinesOfTheLoadStayOffStandardOutput) {
    // The legacy script move logs an info line while loading.
    const fs::path file =
        tmp.write("legacy.yaml", "connector:\n  name: legacy\n  data_dir: /srv/l\ntransform:\n  script: x\n");
    const LoomRun run = run_loom({"--check-config", file.string()}, work, capture);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Config OK: connector 'legacy' \u2192 , data dir /srv/l\n");
    // Standard error must be empty as well, so the log line may not simply move to the other
    // stream.
    EXPECT_EQ(run.err, "");
}

// An empty path adds no leading ": ", as "bad" shows. In the second case the key is part of the
// message while `path` is empty, so it is printed once.
TEST(LoadErrorLine, PathMessageAndCausesOnOneLine) {
    Error bare("bad");
    Error with_causes("config key `a.b`");
    with_causes.caused_by("one").caused_by("two");
    Error with_path("invalid type: string \"x\", expected u16 at line 2 column 3");
    with_path.path = "connector.health_check_port";
    EXPECT_EQ(load_error_line(bare), "bad");
    EXPECT_EQ(load_error_line(with_causes), "config key `a.b`: one: two");
    EXPECT_EQ(load_error_line(with_path),
              "connector.health_check_port: invalid type: string \"x\", expected u16 at line 2 column 3");
}

}  // namespace
}  // namespace kelm::config
