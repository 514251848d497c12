// `kelm-loom test` and the dry run of `kelm-loom import`, each run as its own
// process on repository layouts written by `export`: one exported from a flow
// the running service deployed (lookup, http, ledger and sink nodes), and
// small ones for the commands' edge cases.
// Standard output, standard error and the exit status are compared whole;
// every JUnit file is read back by xmllint; the checkout stays clean.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/flow_test/junit_check_test_support.hpp"
#include "release/git/run_git.hpp"
#include "startup/startup_test_support.hpp"
#include "startup/usage_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::pipeline::flow_test::junit_check::xml_problems;
using kelm::pipeline::flow_test::junit_check::xpath;
using kelm::startup::kTestUsage;
using kelm::startup::test_support::read_file;
using nlohmann::json;

using FlowTestsRan = kelm::startup::test_support::ToolRun;

// Elapsed times vary from run to run.
std::string flow_tests_without_times(const std::string& text) {
    // Turns "(12 ms)" into "(_ ms)", so the rest of the output can still be compared whole.
    return std::regex_replace(text, std::regex(R"(\(\d+ ms\))"), "(_ ms)");
}

// Mirrors the shape of a usage error on standard error: the message, an empty line, then the full
// usage text.
std::string flow_tests_usage_error(const std::string& message) {
    return "test: " + message + "\n\n" + std::string(kTestUsage) + "\n";
}

// A machine record of the web shop with these metadata members.
json shop_order(const json& metadata) {
    return json{{"source", "orders"},
                {"timestamp", "2024-05-01T10:00:00Z"},
                {"machine", {{"id", "web"}}},
                {"status", {{"state", "running"}}},
                {"metadata", metadata}};
}

// The flow below reads these members: plant is the lookup key, while order, amount and day feed
// the ledger. Renaming one here means changing the node that reads it.
const json kShopOrder = shop_order({{"plant", "P1"}, {"order", "o-1"}, {"amount", 12.5}, {"day", "2024-05-01"}});

// Adds the command-line runs to the service fixture, so a test can deploy through the API and then
// work on the result with the tool.
class FlowTestsCommand : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // Runs the program to its end in `cwd` (the test's directory when empty).
    FlowTestsRan run_tool(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        return run_to_end(args, cwd.empty() ? dir : cwd, {"KELM_DATA_DIR", "KELM_LOG"});
    }

    std::string git(const fs::path& repo, const std::vector<std::string>& args) {
        auto out = kelm::release::git::run_git(repo, "test", args);
        // On failure this returns an empty string, which is also what a clean git status looks
        // like. The expectation here is what keeps the two apart.
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : std::string();
    }

    // A layout exported from a data directory holding `flow`.
    fs::path exported(const std::string& name, const json& flow) {
        const fs::path data = dir / (name + "-data");
        const fs::path repo = dir / name;
        fs::create_directories(data);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before export reads it. The flow is written bare, without a surrounding "flow"
        // member, which export accepts as well.
        std::ofstream(data / "flow.json") << flow.dump();
        const FlowTestsRan ran = run_tool({"export", "--dir", repo.string(), "--data-dir", data.string()});
        EXPECT_EQ(ran.status, 0) << ran.err;
        return repo;
    }

    static void write(const fs::path& path, const std::string& text) {
        // Makes the parent first, since a freshly exported layout may have no tests directory yet.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

// The URL of the http node takes its three variables from different places, so the one recorded
// URL shows which source wins for each of them.
constexpr const char* kFlowTestsServiceFlow = R"({"nodes":[
  {"id":"src","type":"source","match":"orders:web"},
  {"id":"lk","type":"lookup","table":"plants","key":"${metadata.plant}","into":"metadata.plant_info"},
  {"id":"call","type":"http","url":"https://${var:ERP_HOST}/${var:ERP_PATH}/${var:N}","method":"POST"},
  {"id":"led","type":"ledger","ledger":"orders","side":"web","key":"${metadata.order}","amount":"metadata.amount",
   "day":"${metadata.day}"},
  {"id":"keep","type":"sink","sink":"storage"}],
 "edges":[{"id":"e1","from":"src","to":"lk"},{"id":"e2","from":"lk","to":"call"},{"id":"e3","from":"call","to":"led"},
          {"id":"e4","from":"led","to":"keep"}]})";

TEST_F(FlowTestsCommand, RunsTheCasesOfALayoutExportedFromADeployedFlow) {
    const fs::path config =
        write_config("\nvars:\n  ERP_HOST: from-config.invalid\n  ERP_PATH: from-config\n  N: \"0\"\n");
    // The hosts the http node may call are the configuration's.
    std::string text = read_file(config);
    // The marker "\ntransform:\n" is 12 characters long, so adding 12 lands just behind that line.
    // The inserted text is indented by two spaces and thereby becomes part of the transform
    // section. This has to happen before start, which reads the file.
    const auto transform = text.find("\ntransform:\n");
    ASSERT_NE(transform, std::string::npos);
    text.insert(transform + 12, "  executor:\n    http_host_allowlist: [\"invalid\"]\n");
    std::ofstream(config) << text;
    start({config.string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    // Creates the table with its column but no rows. The cases further down depend on that:
    // without seeded rows the key P1 is not found.
    const std::string table =
        request("PUT", "/api/lookups/plants", bearer(), R"({"kind":"codelist","columns":["name"]})");
    ASSERT_NE(table.find(" 200 "), std::string::npos) << table;
    // In the format string doubled braces stand for literal ones and {} takes the flow, giving
    // {"flow":{"nodes":...}}. Braces inside the argument are not interpreted.
    const std::string deployed = request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{}}})", kFlowTestsServiceFlow));
    ASSERT_NE(deployed.find(" 200 "), std::string::npos) << deployed;
    ::kill(pid, SIGTERM);
    // Waits until the service has ended, so export does not read the data directory while it is
    // still being written.
    ASSERT_GE(wait_exit(60s), 0);

    const fs::path repo = dir / "repo";
    const FlowTestsRan exported = run_tool({"export", "--dir", repo.string(), "--config", config.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    ASSERT_TRUE(fs::exists(repo / "lookups" / "plants.schema.json"));

    // The one case that brings its own row for P1, so the lookup succeeds and the later nodes run.
    // Its expected output lists just plant_info, although the input record carries more metadata.
    // The host ends in .invalid, a reserved name that does not resolve, so an "ok" for call cannot
    // come from a real request; the request is checked as a recorded sink effect.
    const json seeded = {
        {"name", "seeded plant"},
        {"source", "orders:web"},
        {"input", kShopOrder},
        {"lookups", {{"plants", json::array({{{"key", "P1"}, {"values", {{"name", "North"}}}}})}}},
        {"expected",
         {{"nodes", {{"lk", "ok"}, {"call", "ok"}, {"led", "ok"}, {"keep", "ok"}}},
          {"output", {{"keep", {{"record", {{"metadata", {{"plant_info", {{"name", "North"}}}}}}}}}}},
          {"sink_effects", json::array({{{"node_id", "call"},
                                         {"sink", "http"},
                                         {"record", {{"url", "https://from-tests.invalid/from-vars/1"}}}},
                                        {{"node_id", "led"}, {"count", 1}}})},
          {"failed", false}}}};
    // Gives the source by node id, where the first case used the match text. It has no rows, so
    // the lookup fails and the expected "failed": false does not hold. Having no name either, it
    // is reported by file and position as orders#2.
    const json unseeded = {{"source", "src"}, {"input", kShopOrder}, {"expected", {{"failed", false}}}};
    // The same missing row, but here the failure of lk is what the case expects, so it passes.
    const json row_gone = {{"source", "src"}, {"input", kShopOrder}, {"expected", {{"nodes", {{"lk", "fail"}}}}}};
    write(repo / "tests" / "orders.json", json::array({seeded, unseeded, row_gone}).dump(2));
    // The text stops after 11 characters, which is where the "column 11" of the expected message
    // comes from.
    write(repo / "tests" / "broken.json", "{\"source\": ");
    write(repo / "tests" / "vars.json", R"({"ERP_HOST":"from-tests.invalid"})");
    write(dir / "vars.json", R"({"vars":{"ERP_HOST":"from-vars.invalid","ERP_PATH":"from-vars","N":1}})");
    git(repo, {"init", "-q"});
    git(repo, {"add", "-A"});
    // The identity and the signing switch are passed on the command line so that the commit does
    // not depend on the git settings of the machine. The commit is needed as the baseline for the
    // status check at the end.
    git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false", "commit", "-qm",
               "layout"});

    const fs::path report = dir / "report.xml";
    const FlowTestsRan ran = run_tool({"test", "--dir", repo.string(), "--config", config.string(), "--vars",
                              (dir / "vars.json").string(), "--junit", report.string()});
    // Status 1 means that cases ran and some failed. Those failures belong to the report on
    // standard output, so standard error stays empty.
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.err, "");
    // Files appear in order of name and cases in order of position. The unreadable file counts as
    // one failed case, which makes 1 + 3 = 4, and it does not keep the others from running.
    EXPECT_EQ(flow_tests_without_times(ran.out),
              "FAIL  tests/broken.json: broken (_ ms)\n"
              "      tests/broken.json: EOF while parsing a value at line 1 column 11\n"
              "PASS  tests/orders.json: seeded plant (_ ms)\n"
              "FAIL  tests/orders.json: orders#2 (_ ms)\n"
              "      failed: expected false, got true (node 'lk' failed: no entry for key 'P1' in lookup table 'plants')\n"
              "PASS  tests/orders.json: orders#3 (_ ms)\n"
              "4 cases: 2 passed, 2 failed\n");
    EXPECT_EQ(xml_problems(report), "");
    EXPECT_EQ(xpath(report, "//testsuite/@name"), "repo");
    EXPECT_EQ(xpath(report, "//testsuite/@tests"), "4");
    EXPECT_EQ(xpath(report, "//testsuite/@failures"), "2");
    EXPECT_EQ(xpath(report, "count(//testcase/failure)"), "2");
    // XPath counts from 1: broken.json is the first testcase, the seeded plant the second and
    // orders#2 the third.
    EXPECT_EQ(xpath(report, "//testcase[3]/@name"), "orders#2");
    EXPECT_EQ(xpath(report, "//testcase[3]/failure/@message"),
              "failed: expected false, got true (node 'lk' failed: no entry for key 'P1' in lookup table 'plants')");
    // The time attribute has three decimals, as in "0.012", and varies between runs, so just its
    // form is checked.
    EXPECT_TRUE(std::regex_match(xpath(report, "//testcase[2]/@time"), std::regex(R"(\d+\.\d{3})")));

    // Nothing appeared in the checkout.
    EXPECT_EQ(git(repo, {"status", "--porcelain", "--ignored"}), "");
    EXPECT_FALSE(fs::exists(repo / ".kelm-loom-offline"));
}

// A source into a sink; `broken` adds a second source whose
// filter does not compile.
json flow_tests_small_flow(bool broken) {
    json flow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
        {"id":"keep","type":"sink","sink":"storage"}],
      "edges":[{"id":"e1","from":"src","to":"keep"}]})");
    if (broken) {
        // The second branch src2, bad, keep is separate from src up to the sink. A case that
        // enters at src can therefore still pass while "((" does not compile.
        flow["nodes"].push_back({{"id", "src2"}, {"type", "source"}, {"match", "orders:shop"}});
        flow["nodes"].push_back({{"id", "bad"}, {"type", "filter"}, {"when", "(("}});
        flow["edges"].push_back({{"id", "e3"}, {"from", "src2"}, {"to", "bad"}});
        flow["edges"].push_back({{"id", "e4"}, {"from", "bad"}, {"to", "keep"}});
    }
    return flow;
}

TEST_F(FlowTestsCommand, UsageVariablesFiltersAndFailuresBeforeTheCases) {
    const fs::path ok = exported("ok", flow_tests_small_flow(false));
    // Put into the array twice below, which yields the two names orders#1 and orders#2 that the
    // filter rows tell apart.
    const json pass_case = {{"source", "src"}, {"input", kShopOrder}, {"expected", {{"nodes", {{"keep", "ok"}}}}}};
    write(ok / "tests" / "orders.json", json::array({pass_case, pass_case}).dump());
    const fs::path no_tests = exported("no-tests", flow_tests_small_flow(false));
    const fs::path only_vars = exported("only-vars", flow_tests_small_flow(false));
    // A tests directory whose one file is vars.json: it exists, unlike in no-tests, yet holds no
    // case.
    write(only_vars / "tests" / "vars.json", "{}");
    write(dir / "null.json", R"({"A": null})");
    write(dir / "list.json", "[]");
    const fs::path broken = exported("broken", flow_tests_small_flow(true));
    write(broken / "tests" / "one.json", pass_case.dump());

    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string ok_report = "PASS  tests/orders.json: orders#1 (_ ms)\n"
                                  "PASS  tests/orders.json: orders#2 (_ ms)\n"
                                  "2 cases: 2 passed, 0 failed\n";
    // The rows fix the meaning of the status: 0 when the selected cases pass, 1 when a case fails,
    // 2 when the run could not be done as asked. An empty filter selects the same cases as no
    // filter. A flow that does not compile is reported as a case of its own and one.json still
    // runs, hence 2 cases. With an unwritable report file the results are still printed before the
    // status becomes 2.
    const std::vector<Row> rows = {
        // Help wins before the directory is read.
        {{"test", "--dir", (dir / "nowhere").string(), "--help"}, 0, std::string(kTestUsage), ""},
        {{"test", "--dir"}, 2, "", flow_tests_usage_error("--dir needs a value")},
        {{"test", "repo"}, 2, "", flow_tests_usage_error("unexpected argument 'repo'")},
        {{"test", "--dir", ok.string(), "--verbose"}, 2, "", flow_tests_usage_error("unknown option '--verbose'")},
        {{"test", "--dir", ok.string(), "--vars", (dir / "null.json").string()},
         2,
         "",
         fmt::format("test: {}: 'A' must be a string, got null\n", (dir / "null.json").string())},
        {{"test", "--dir", ok.string(), "--vars", (dir / "list.json").string()},
         2,
         "",
         fmt::format("test: {}: expected a JSON object\n", (dir / "list.json").string())},
        {{"test", "--dir", ok.string(), "--config", (dir / "absent.yaml").string()},
         2,
         "",
         fmt::format("test: {0}: Failed to read config file '{0}' (pass the path as the first argument; see "
                     "config.example.yaml): No such file or directory\n",
                     (dir / "absent.yaml").string())},
        {{"test", "--dir", no_tests.string()},
         2,
         "",
         fmt::format("test: {}: No such file or directory\n", (no_tests / "tests").string())},
        {{"test", "--dir", only_vars.string()},
         2,
         "",
         fmt::format("test: {}: no test cases (*.json other than vars.json)\n", (only_vars / "tests").string())},
        {{"test", "--dir", only_vars.string(), "--filter", "orders"},
         2,
         "",
         "test: no test case matches the filter 'orders'\n"},
        {{"test", "--dir", ok.string()}, 0, ok_report, ""},
        {{"test", "--dir", ok.string(), "--filter", ""}, 0, ok_report, ""},
        {{"test", "--dir", ok.string(), "--filter", "orders#2"},
         0,
         "PASS  tests/orders.json: orders#2 (_ ms)\n1 cases: 1 passed, 0 failed\n",
         ""},
        {{"test", "--dir", broken.string()},
         1,
         "FAIL  flows: flow compiles (_ ms)\n"
         "      node 'bad': node 'bad' script failed to compile: line 1: unexpected end of expression\n"
         "PASS  tests/one.json: one (_ ms)\n"
         "2 cases: 1 passed, 1 failed\n",
         ""},
        {{"test", "--dir", ok.string(), "--junit", (dir / "missing" / "report.xml").string()},
         2,
         ok_report,
         fmt::format("test: cannot write {}: No such file or directory\n", (dir / "missing" / "report.xml").string())},
    };
    for (const auto& r : rows) {
        // Adds the arguments to a failure message, since the rows share the same expectations.
        SCOPED_TRACE(::testing::PrintToString(r.args));
        const FlowTestsRan ran = run_tool(r.args);
        EXPECT_EQ(ran.status, r.status);
        EXPECT_EQ(flow_tests_without_times(ran.out), r.out);
        EXPECT_EQ(ran.err, r.err);
    }

    // `--dir .` names the suite after the working directory.
    const FlowTestsRan here = run_tool({"test", "--dir", ".", "--junit", (dir / "here.xml").string()}, ok);
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(xml_problems(dir / "here.xml"), "");
    EXPECT_EQ(xpath(dir / "here.xml", "//testsuite/@name"), "ok");
    EXPECT_EQ(xpath(dir / "here.xml", "//testsuite/@failures"), "0");
    for (const auto& repo : {ok, no_tests, only_vars, broken}) EXPECT_FALSE(fs::exists(repo / ".kelm-loom-offline"));
}

// A search inside the engine's own code, which no time limit interrupts: the
// case fails at its wait, and the process still ends with the suite's status
// rather than tear the engine down under the script.
TEST_F(FlowTestsCommand, AScriptStuckInsideTheEngineFailsItsCaseNotTheProcess) {
    // on_error is "fail", so the error of the stuck node fails the whole run, which is what the
    // case expects.
    json flow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
        {"id":"stuck","type":"transform","on_error":"fail"},
        {"id":"keep","type":"sink","sink":"storage"}],
      "edges":[{"id":"e1","from":"src","to":"stuck"},{"id":"e2","from":"stuck","to":"keep"}]})");
    // The search text is 2 million a's followed by a b that never occurs in the 5 million a's. A
    // plain search has 3 million starting points and finds the mismatch only at the last character
    // each time. Without the b it would match at once at position 0. The long run is a single call
    // of indexOf, not a loop in the script.
    flow["nodes"][1]["script"] =
        "function transform(r) { const s = 'a'.repeat(5e6); r.metadata.at = s.indexOf('a'.repeat(2e6) + 'b'); "
        "return r; }";
    const fs::path repo = exported("stuck", flow);
    // The case expects a failure, so it passes although the script never gets to return its
    // record.
    write(repo / "tests" / "stuck.json",
          json{{"source", "src"}, {"input", kShopOrder}, {"expected", {{"failed", true}}}}.dump());
    const FlowTestsRan ran = run_tool({"test", "--dir", repo.string()});
    // Status 0 shows that the process ended in the normal way after its report; a crash while
    // shutting down would give another status even with the right output.
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(flow_tests_without_times(ran.out), "PASS  tests/stuck.json: stuck (_ ms)\n1 cases: 1 passed, 0 failed\n");
    EXPECT_EQ(ran.err, "");
}

// Adds nothing to the fixture; it gives the import tests a suite name of their own.
class ImportDryRun : public FlowTestsCommand {};

TEST_F(ImportDryRun, ChecksTheLayoutWithTheVariablesTheDeployWouldHave) {
    const json flow = json::parse(R"({"nodes":[{"id":"src","type":"source","match":"orders:web"},
        {"id":"call","type":"http","url":"https://${var:PLANT}.invalid/orders","method":"POST"},
        {"id":"keep","type":"sink","sink":"storage"}],
      "edges":[{"id":"e1","from":"src","to":"call"},{"id":"e2","from":"call","to":"keep"}]})");
    // The two layouts come from the same flow and differ just in the vars.json that the second
    // gets at its root, so a difference in the results comes from that file.
    const fs::path bare = exported("bare", flow);
    const fs::path with_vars = exported("with-vars", flow);
    write(with_vars / "vars.json", R"({"PLANT":"north"})");
    const fs::path data = dir / "target";
    // Created empty and expected to be empty again after the runs.
    fs::create_directories(data);
    // Defines PLANT in the environment itself, which is what makes the warning of the third row go
    // away in the fourth.
    const fs::path config = write_config("\nenvironment:\n  name: prod\n  protected: true\nvars:\n  PLANT: south\n");

    // The flow document lists no flows, yet counts as 1. The one variable name is PLANT, which is
    // counted because a node refers to it, even where no value is defined.
    const std::string valid =
        "dry run: the layout is valid (1 flows, 3 nodes, 2 edges, 0 event types, 0 lookup schemas, 1 variable "
        "names); nothing was deployed\n";
    // Shared by two rows because the finding is the same; whether it is an error or a warning
    // depends on where the import would go.
    const std::string undefined = "node 'call': variable ${var:PLANT} is not defined in this environment";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The rows follow one variable through four situations. Undefined and offline it is an error
    // with status 1; with a --url the same gap is a warning and the layout counts as valid.
    // Defined just by the layout's vars.json it passes with a warning about the running instance,
    // and defined by the configuration as well it passes silently.
    const std::vector<Row> rows = {
        {{"import", "--dir", bare.string(), "--data-dir", data.string(), "--dry-run"},
         1,
         "",
         "error: " + undefined + "\nimport: the layout does not validate; nothing was imported\n"},
        // Online the target checks its own variables; a dry run needs no token.
        {{"import", "--dir", bare.string(), "--data-dir", data.string(), "--dry-run", "--url", "http://127.0.0.1:9"},
         0,
         valid,
         "warning: " + undefined + " (the target checks this)\n"},
        {{"import", "--dir", with_vars.string(), "--data-dir", data.string(), "--dry-run"},
         0,
         valid,
         fmt::format("warning: variable(s) PLANT are defined only by {}, not by this environment's config or "
                     "vars.json: the running instance cannot start the sources that use them\n",
                     (with_vars / "vars.json").string())},
        // A protected environment refuses deploys, not checks.
        {{"import", "--dir", with_vars.string(), "--config", config.string(), "--data-dir", data.string(), "--dry-run"},
         0,
         valid,
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        const FlowTestsRan ran = run_tool(r.args);
        EXPECT_EQ(ran.status, r.status);
        // Compared without replacing anything, since the dry run prints no elapsed times.
        EXPECT_EQ(ran.out, r.out);
        EXPECT_EQ(ran.err, r.err);
    }
    // A check writes nothing into the data directory or the layouts.
    EXPECT_TRUE(fs::is_empty(data));
    // Covers the layouts too, including the one whose check failed.
    for (const auto& repo : {bare, with_vars}) EXPECT_FALSE(fs::exists(repo / ".kelm-loom-offline"));
}

}  // namespace
