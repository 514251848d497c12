// The command line: every usage text byte for byte, the exit statuses and
// which argument decides.
#include "startup/command_line.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "focas/client.hpp"
#include "focas/simulator.hpp"
#include "package_tools/package_command.hpp"
#include "release/promotion/promotion_command.hpp"
#include "sources/focas/probe/focas_probe.hpp"
#include "startup/usage_texts.hpp"
#include "test_support/refusing_stream.hpp"

namespace kelm::startup {
namespace {

// What one reading of the command line left behind: its decision and the full text of both
// streams, so a case can compare status, output and errors together.
struct Run {
    CommandLine result;
    std::string out, err;
};

// Reads the arguments against two string streams. The streams' text is taken after the reading has
// returned, so it holds everything that was written up to the decision.
Run run(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto r = read_command_line(args, out, err);
    return Run{r, out.str(), err.str()};
}

// Gives -1 when the reading did not ask for an exit. No case expects -1, so arguments that would
// start the service by mistake fail the status comparison instead of throwing from std::get.
int status(const Run& r) {
    return std::holds_alternative<ExitNow>(r.result) ? std::get<ExitNow>(r.result).status : -1;
}

TEST(ServiceUsage, EndsWithTheLogFilterLineAndOneEmptyLine) {
    std::string_view u = kServiceUsage;
    // These are assertions because the column check below subtracts positions found in the text;
    // without both passages the positions would mean nothing.
    ASSERT_TRUE(u.starts_with("kelm-loom — industrial edge connector\n\nUSAGE:\n"));
    ASSERT_TRUE(
        u.ends_with("    KELM_API_TOKEN   API bearer token (overrides connector.api_token)\n"
                    "    KELM_LOG         Log filter (overrides logging.level)\n\n"));
    // The variable's description starts in the column of the others.
    auto api = u.find("    KELM_API_TOKEN   API bearer");
    auto log = u.find("    KELM_LOG         Log");
    // Each description's offset is counted from the start of its own line: 4 spaces, 14 letters
    // and 3 spaces for the token, 4, 8 and 9 for the log filter, 21 for both.
    EXPECT_EQ(u.find("API bearer", api) - api, u.find("Log filter", log) - log);
}

TEST(CommandLine, ExitPathsWriteTheirTextsAndStatus) {
    // An error is the message, an empty line, the usage text and one more newline. Help prints the
    // bare usage text, so the two forms differ in their last byte as well.
    const std::string unknown_x = std::string("unknown option '-x'\n\n") + std::string(kServiceUsage) + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The arguments are read from left to right and the first one that decides wins: "-V" before
    // "--help" prints the version, "-x" before "-h" is an error. Asked-for text goes to the output
    // with 0, refusals go to the error stream with 2. A bare "package" gets its usage without the
    // added newline that "promotion" has.
    const Case cases[] = {
        {{"--help"}, 0, std::string(kServiceUsage), ""},
        {{"-h"}, 0, std::string(kServiceUsage), ""},
        {{"--check-config", "-h"}, 0, std::string(kServiceUsage), ""},
        {{"-V"}, 0, "kelm-loom 2.2.0\n", ""},
        // Version ends the reading: the unknown option after it is never seen.
        {{"--version", "-x"}, 0, "kelm-loom 2.2.0\n", ""},
        {{"a.yaml", "-V", "--help"}, 0, "kelm-loom 2.2.0\n", ""},
        {{"-x", "-h"}, 2, "", unknown_x},
        {{"--verbose"}, 2, "", std::string("unknown option '--verbose'\n\n") + std::string(kServiceUsage) + "\n"},
        {{"test"}, 2, "", "test: --dir is required\n\n" + std::string(kTestUsage) + "\n"},
        {{"test", "--dir", "nowhere", "--help"}, 0, std::string(kTestUsage), ""},
        {{"promotion"}, 2, "", std::string(release::promotion::kPromotionUsage) + "\n"},
        {{"package", "--help"}, 0, std::string(package_tools::kPackageUsage), ""},
        {{"package"}, 2, "", std::string(package_tools::kPackageUsage)},
        {{"focas-probe"}, 2, "", "--host is required\n\n" + std::string(sources::focas::focas_probe_usage()) + "\n"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same lines below, so the trace names the arguments that were being
        // read.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(status(r), c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Output that cannot be written fails the run, whatever the command found.
TEST(CommandLine, AnOutputThatCannotBeWrittenIsAFailure) {
    // The first three end with 0 in the table above, where the output can be written, so the 1
    // expected here comes from the refused write.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-V"}, {"package", "--help"}, {"promotion", "--help"}, {"test", "--dir", "x", "--help"},
        {"focas-probe", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Just the output refuses; the error stream still works, because the report of the failure
        // has to arrive there.
        kelm::test_support::RefusingStream out;
        std::ostringstream err;
        const auto r = read_command_line(args, out, err);
        // Must hold before std::get below, which throws when the variant holds another
        // alternative.
        ASSERT_TRUE(std::holds_alternative<ExitNow>(r));
        EXPECT_EQ(std::get<ExitNow>(r).status, 1);
        // Compares the end of the text, so a command may write something of its own before this
        // message.
        EXPECT_TRUE(err.str().ends_with("error: cannot write to standard output\n")) << err.str();
    }
}

TEST(CommandLine, PlainStartOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string path;
        bool check;
    };
    // Without a path the default is config.yaml, and of two paths the last one counts. An empty
    // argument is a path too and is not replaced by the default. The position of --check-config
    // relative to the path makes no difference.
    const Case cases[] = {
        {{}, "config.yaml", false},
        {{"a.yaml", "b.yaml"}, "b.yaml", false},
        {{""}, "", false},
        {{"foo"}, "foo", false},  // names no subcommand: a path
        {{"Secret"}, "Secret", false},
        {{"--check-config", "x.yaml"}, "x.yaml", true},
        {{"x.yaml", "--check-config"}, "x.yaml", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = run(c.args);
        ASSERT_TRUE(std::holds_alternative<ServiceOptions>(r.result));
        EXPECT_EQ(std::get<ServiceOptions>(r.result).config_path, c.path);
        EXPECT_EQ(std::get<ServiceOptions>(r.result).check_only, c.check);
        // Joined, the two texts are empty just when both are, so a plain start must print nothing
        // on either stream.
        EXPECT_EQ(r.out + r.err, "");
    }
}

TEST(OfflineTools, OptionErrorsHelpAndStatuses) {
    const std::string ex(kExportUsage), im(kImportUsage), fs(kFocasSimUsage);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Status 2 means the command line was refused, status 1 that it was accepted and the work then
    // failed; the failures with 1 come without the usage text. 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit number can hold, and is refused like "x1" and "-1". An option
    // given as "--dry-run=1" is reported by the name before the equals sign. The two focas-sim
    // value errors also leave the usage out.
    const Case cases[] = {
        {{"export"}, 2, "", "export: --dir is required\n\n" + ex + "\n"},
        {{"export", "--dir", "r", "--version", "x1"},
         2,
         "",
         "export: --version needs a version number\n\n" + ex + "\n"},
        {{"export", "--dir", "r", "--version", "-1"},
         2,
         "",
         "export: --version needs a version number\n\n" + ex + "\n"},
        {{"export", "--dir", "r", "--version", "18446744073709551616"},
         2,
         "",
         "export: --version needs a version number\n\n" + ex + "\n"},
        {{"export", "--dir", "r", "--help"}, 0, ex, ""},
        {{"export", "r"}, 2, "", "export: unexpected argument 'r'\n\n" + ex + "\n"},
        {{"export", "--bogus", "1"}, 2, "", "export: unknown option '--bogus'\n\n" + ex + "\n"},
        {{"export", "--dir"}, 2, "", "export: --dir needs a value\n\n" + ex + "\n"},
        // "+7" passes option reading; the data directory then has no history.
        {{"export", "--dir=r", "--version", "+7", "--data-dir=/nonexistent-kelm-data"},
         1,
         "",
         "export: /nonexistent-kelm-data/versions.db does not exist: this data dir has no version history\n"},
        {{"import", "-h", "--bogus"}, 0, im, ""},
        {{"import"}, 2, "", "import: --dir is required\n\n" + im + "\n"},
        {{"import", "--dir", "r", "--dry-run=1"}, 2, "", "import: unknown option '--dry-run'\n\n" + im + "\n"},
        {{"import", "--dir", "r", "--url", "http://x"},
         2,
         "",
         "import: --url needs --token (or $KELM_LOOM_TOKEN)\n\n" + im + "\n"},
        // A dry run needs no token: it sends nothing.
        {{"import", "--dir", "/nonexistent-kelm-layout", "--url", "http://x", "--dry-run"},
         1,
         "",
         "import: /nonexistent-kelm-layout: not a directory\n"},
        {{"import", "--dir", "/nonexistent-kelm-layout"}, 1, "", "import: /nonexistent-kelm-layout: not a directory\n"},
        {{"focas-sim", "--help"}, 0, fs, ""},
        {{"focas-sim", "--port", "70000"}, 2, "", "--port must be a number 0-65535, got '70000'\n"},
        {{"focas-sim", "--profile", "0I"}, 2, "", "--profile must be 31i or 0i, got '0I'\n"},
        {{"focas-sim", "--port"}, 2, "", "--port needs a value\n\n" + fs + "\n"},
        {{"focas-sim", "--fast"}, 2, "", "unknown option '--fast'\n\n" + fs + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(status(r), c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The simulator runs until its wait returns; the wait here talks to it as a
// client would, through the address the listening line reports.
TEST(OfflineTools, FocasSimServesUntilStopped) {
    std::ostringstream out, err;
    std::optional<focas::SysInfo> identity;
    std::string run_state;
    // Port 0 lets the system choose a free port, so the test cannot collide with another listener;
    // the plus sign checks that a signed zero is accepted. These are the arguments after the
    // subcommand's name.
    const std::vector<std::string> args = {"--port", "+0", "--profile", "0i", "--idle"};
    // The wait is called once the simulator listens and has written its line, so the address can
    // be read from the output while the command is still running.
    const int status = run_focas_sim_command(args, out, err, [&]() -> std::optional<std::string> {
        const std::string line = out.str();
        const auto from = line.find("listening on 127.0.0.1:") + std::string_view("listening on 127.0.0.1:").size();
        const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(from, line.find(' ', from) - from)));
        auto client = focas::FocasClient::open("127.0.0.1", port, 2000, 2000, false);
        // A gtest assertion that returns cannot be used in a lambda with a return value. The
        // failure leaves the identity empty instead, and the assertion after the command reports
        // it.
        if (!client) return std::nullopt;
        identity = (*client)->sysinfo_snapshot();
        run_state = std::string((*client)->read_statinfo().value().run.name);
        (void)(*client)->close();
        // No text means the wait ended normally, and the command then returns 0. A text would be
        // the reason why waiting failed.
        return std::nullopt;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(out.str().starts_with("FOCAS simulator listening on 127.0.0.1:"));
    EXPECT_TRUE(out.str().ends_with(" (idle); Ctrl-C to stop\n"));
    ASSERT_TRUE(identity);
    // The series and the run state come over the connection, so they show that --profile and
    // --idle reached the simulator and not just the printed line.
    EXPECT_EQ(identity->series, "D4F1");
    EXPECT_EQ(run_state, "reset");
}

TEST(OfflineTools, FocasSimFailures) {
    // Holds a port for the whole test. It is bound with port 0 and asked for its real number
    // afterwards, so the command below is certain to find that port in use.
    auto taken =
        focas::start_focas_simulator(focas::SimulatorConfig{"127.0.0.1", 0, focas::SimProfile::Series31i, false});
    ASSERT_TRUE(taken);
    const std::string port = std::to_string((*taken)->port());
    {
        std::ostringstream out, err;
        const std::vector<std::string> args = {"--port", port};
        // This wait would end normally, so the 1 can come just from the failed listen. The empty
        // output shows that the listening line is not written before the port is bound.
        EXPECT_EQ(run_focas_sim_command(args, out, err, [] { return std::nullopt; }), 1);
        EXPECT_EQ(err.str(), "cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
        EXPECT_EQ(out.str(), "");
    }
    {
        std::ostringstream out, err;
        const std::vector<std::string> args = {"--port", "0"};
        // Here listening succeeds and the wait fails. The listening line is therefore already
        // written when the command returns 1, and without --idle it names the demo program.
        EXPECT_EQ(run_focas_sim_command(args, out, err, [] { return std::optional<std::string>("no signals"); }), 1);
        EXPECT_EQ(err.str(), "cannot wait for Ctrl-C: no signals\n");
        EXPECT_TRUE(out.str().ends_with(" (demo program running); Ctrl-C to stop\n"));
    }
}

TEST(OfflineTools, ImportTokenFromEnvironmentAndTheCommandLineWarning) {
    // Builds a stand-alone lookup for the environment, so the test neither reads nor changes the
    // variables of its own process. The inner lambda copies the value because it outlives this
    // call's parameter.
    auto with_env = [](std::optional<std::string> value) {
        return [value](const char* name) { return std::string_view(name) == "KELM_LOOM_TOKEN" ? value : std::nullopt; };
    };
    const std::string warning =
        "import: warning: --token shows the API token to every user of this machine; set KELM_LOOM_TOKEN instead\n";
    const std::string refused =
        "import: --url needs --token (or $KELM_LOOM_TOKEN)\n\n" + std::string(kImportUsage) + "\n";
    // A token from either place passes the front; the missing layout then
    // stops the import with 1.
    const std::string no_layout = "import: r: not a directory\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        int status;
        std::string err;
    };
    // A token of blanks counts as none, from the variable as well as from the option. The warning
    // depends on --token being present, so it also precedes the refusal of a blank one. Status 1
    // with the missing layout proves that the token check was passed.
    const Case cases[] = {
        {{"--dir", "r", "--url", "u"}, "tok", 1, no_layout},
        {{"--dir", "r", "--url", "u"}, "  ", 2, refused},
        {{"--dir", "r", "--url", "u", "--token", "t"}, std::nullopt, 1, warning + no_layout},
        // A blank --token does not fall back to the variable.
        {{"--dir", "r", "--url", "u", "--token", " "}, "tok", 2, warning + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::ostringstream out, err;
        EXPECT_EQ(run_import_command(c.args, out, err, with_env(c.env)), c.status);
        EXPECT_EQ(err.str(), c.err);
    }
}

}  // namespace
}  // namespace kelm::startup
