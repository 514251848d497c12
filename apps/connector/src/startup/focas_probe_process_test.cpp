// focas-probe run as the built program, against a simulator on loopback.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kelm_testing/checkout_paths.hpp>

#include "focas/simulator.hpp"
#include "sources/focas/focas_standin_test_support.hpp"
#include "sources/focas/probe/focas_probe.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using kelm::sources::focas::testing::focas_standin;

// A file that cannot be opened gives an empty string, so run() returns empty output when the child
// never created its files.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct ProbeRun {
    // Stays -1 after a failed fork, a failed wait or a death by signal, so none of these can pass
    // for an exit code.
    int status = -1;
    std::string out;
    std::string err;
};

class FocasProbeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = focas::start_focas_simulator(focas::SimulatorConfig{.run_demo = false});
        ASSERT_TRUE(started) << started.error();
        sim_ = std::move(*started);
        // The process id and test name keep test processes running side by side out of each
        // other's directories. Clearing the path first drops what an earlier run with the same id
        // left.
        work_ = fs::temp_directory_path() / ("focas-probe-process-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        // The child runs one level below work_, so the captured stdout.txt and stderr.txt stay out
        // of the listings of what the probe wrote.
        fs::create_directories(work_ / "cwd");
    }
    void TearDown() override { fs::remove_all(work_); }

    // Runs `kelm-loom focas-probe ARGS` in its own working directory.
    ProbeRun run(std::vector<std::string> args) {
        std::vector<std::string> text = {kelm::checkout::loom_binary().string(), "focas-probe"};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers here and in envp point into the strings of text and env_text, so neither
        // vector may change once its pointers are taken.
        for (auto& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A zone far from UTC, so that a name written in local time shows.
        std::vector<std::string> env_text = {"TZ=ZZZ-14"};
        // The inherited TZ is dropped so that the child sees a single one. POSIX offsets count
        // west of UTC, so -14 means 14 hours ahead: 12:00 UTC is 02:00 local time the next day.
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("TZ=")) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const auto out_file = work_ / "stdout.txt";
        const auto err_file = work_ / "stderr.txt";
        const auto cwd = work_ / "cwd";
        const pid_t pid = ::fork();
        // After the fork the child only makes system calls on strings prepared before it, since a
        // lock held by another thread of the parent would stay locked here. Codes 120 (redirection
        // or chdir failed) and 121 (exec failed) stand apart from the 0, 1 and 2 the tests expect.
        if (pid == 0) {
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
                ::_exit(120);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(121);
        }
        ProbeRun r;
        int wstatus = 0;
        if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        return r;
    }
    std::vector<std::string> host_args() const {
        return {"--host", "127.0.0.1", "--port", std::to_string(sim_->port())};
    }
    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets tests compare with literal lists.
        std::ranges::sort(names);
        return names;
    }

    std::unique_ptr<focas::SimulatorHandle> sim_;
    fs::path work_;
};

TEST_F(FocasProbeProcess, HelpAndUsageErrors) {
    auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sources::focas::focas_probe_usage());
    // The comparison above follows focas_probe_usage() through any edit; the fixed byte count
    // fails when the text changes length.
    EXPECT_EQ(r.out.size(), 2130u);
    r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "--host is required\n\n" + std::string(sources::focas::focas_probe_usage()) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files_in(work_ / "cwd").empty());
}

TEST_F(FocasProbeProcess, ExitZeroWritesTheReportsInTheDefaultDirectory) {
    const auto utc_now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = utc_now();
    auto r = run(host_args());
    const std::time_t after = utc_now();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto dirs = files_in(work_ / "cwd");
    ASSERT_EQ(dirs.size(), 1u);
    // Named with the UTC time, whatever the zone the probe runs in.
    bool named_in_utc = false;
    // The probe picks its time somewhere between the two readings, so each second in that range is
    // tried: 12:00:59 to 12:01:01 gives three candidate names.
    for (std::time_t t = before; t <= after; ++t)
        named_in_utc |= dirs[0] == fmt::format("focas-probe-127.0.0.1-{:%Y%m%d-%H%M%S}", fmt::gmtime(t));
    EXPECT_TRUE(named_in_utc) << dirs[0];
    EXPECT_EQ(files_in(work_ / "cwd" / dirs[0]),
              (std::vector<std::string>{"probe-capture.json", "probe-report.json", "probe-report.txt"}));
    EXPECT_TRUE(r.out.ends_with("\nReport and capture written to " + dirs[0] + "\n")) << r.out;
    const auto capture = nlohmann::json::parse(slurp(work_ / "cwd" / dirs[0] / "probe-capture.json"));
    EXPECT_EQ(capture["meta"]["os"], "windows");
}

TEST_F(FocasProbeProcess, ExitOneWhenTheLibraryDiffers) {
    auto args = host_args();
    for (std::string a : {"--out", "o", "--library"}) args.emplace_back(a);
    args.emplace_back(focas_standin("no_acts"));
    auto r = run(args);
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(files_in(work_ / "cwd" / "o"), (std::vector<std::string>{"library-comparison.json", "probe-capture.json",
                                                                       "probe-report.json", "probe-report.txt"}));
}

TEST_F(FocasProbeProcess, ExitTwoWhenTheControlRefuses) {
    // The handle stays in sim_ after the stop because host_args() still asks it for the port,
    // where nothing should answer now.
    focas::stop_focas_simulator(*sim_);
    auto args = host_args();
    args.emplace_back("--out");
    args.emplace_back("o");
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    // A capture is left even without a connection, but no report.
    EXPECT_EQ(files_in(work_ / "cwd" / "o"), std::vector<std::string>{"probe-capture.json"});
    EXPECT_TRUE(r.err.starts_with("cannot connect to 127.0.0.1:")) << r.err;
}

}  // namespace
}  // namespace kelm::startup
