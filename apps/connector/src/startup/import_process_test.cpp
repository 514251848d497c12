// `kelm-loom import` run as its own process on layouts written by `export`
// from a running service: deployed offline into a fresh data directory that
// a service then starts on, deployed online into a running service over
// its API, and the refusals, each compared with its exact output and exit
// status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/git/run_git.hpp"
#include "startup/startup_test_support.hpp"
#include "startup/usage_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::kImportUsage;
using kelm::startup::test_support::read_file;
using nlohmann::json;

using ImportRan = kelm::startup::test_support::ToolRun;

// The ids, counts and variable recur in the expected texts: two nodes and one edge in the summary,
// node keep and PLANT in the warnings. Change them together.
constexpr const char* kServiceFlow = R"({"nodes":[
  {"id":"src","type":"source","match":"orders:web"},
  {"id":"keep","type":"sink","sink":"storage","note":"plant ${var:PLANT}"}],
 "edges":[{"id":"e1","from":"src","to":"keep"}]})";

// Without the target's variables the local check only warns.
constexpr const char* kLocalWarning =
    "warning: node 'keep': variable ${var:PLANT} is not defined in this environment (the target checks this)\n";

constexpr const char* kRestartNote = ". A running connector does not watch flow.json: restart it to pick this up.\n";

// The fixture handles one service at a time, as there is a single pid. Call export_from_service
// first, which starts and stops a service of its own, and then start_service for the target.
// dir/data belongs to whichever service is current.
class ImportCommand : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // Runs the program to its end with `env` over a clean environment of its own.
    ImportRan run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        // The tests count on these names being absent unless `env` sets them: a USER left over
        // from the machine would displace the USERNAME default, and a leftover KELM_LOOM_TOKEN
        // would stand in for one not given.
        return run_to_end(args, dir, {"KELM_DATA_DIR", "KELM_LOG", "KELM_LOOM_TOKEN", "USER", "USERNAME"},
                          {env.begin(), env.end()});
    }

    // The status is the three characters after "HTTP/1.1 ", which is nine long. An answer of 12
    // characters or fewer gives 0, so a dropped connection fails the comparison instead of making
    // stoi throw.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    // Without a blank line the result is null. Text that is not JSON gives a discarded value in
    // place of an exception, because the last argument turns exceptions off.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // Reads the current dir/data, which export_from_service moves away, so call this only once the
    // next service is up.
    std::string token() const {
        std::string t = read_file(dir / "data" / "api_token");
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    std::string git(const fs::path& repo, const std::vector<std::string>& args) {
        auto out = kelm::release::git::run_git(repo, "test", args);
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : std::string();
    }
    // A wrong status is a fatal failure, but it leaves only this helper. The caller goes on unless
    // the call is wrapped in ASSERT_NO_FATAL_FAILURE, as the tests do around export_from_service.
    void put_ok(const std::string& path, const std::string& body) {
        const std::string answer = request("PUT", path, bearer(), body);
        ASSERT_EQ(status_of(answer), 200) << path << ": " << answer;
    }
    void start_service(const fs::path& config) {
        start({config.string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }
    // Needs a running service: kill with the -1 left by an earlier stop would signal every process
    // this user may signal. Waiting for the exit ensures that the service no longer writes to the
    // data directory when it is renamed.
    void stop_service() {
        ::kill(pid, SIGTERM);
        ASSERT_GE(wait_exit(60s), 0);
        pid = -1;
    }

    // A running service given an event type, a lookup table with the columns
    // b and c and a flow using ${var:PLANT}, exported into `repo`; the
    // service is stopped after.
    void export_from_service(const fs::path& repo) {
        // PLANT must be defined before the flow is put, since a service refuses a flow that names
        // a variable it lacks.
        start_service(write_config("\nvars:\n  PLANT: north\n"));
        put_ok("/api/events/order.paid",
               R"({"title":"Order paid","description":"A paid order","owner":"Finance","schema":{"type":"object"}})");
        put_ok("/api/lookups/plants", R"({"kind":"codelist","description":"Plants","owner":"Ops","columns":["b","c"]})");
        // The flow goes in as an argument, so its own braces are not read as format fields; the
        // doubled braces give the single outer pair.
        put_ok("/api/flow", fmt::format(R"({{"flow":{}}})", kServiceFlow));
        const ImportRan exported = run_tool({"export", "--dir", repo.string(), "--data-dir", (dir / "data").string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        stop_service();
        // The rename leaves dir/data free, so the next service or import starts without the old
        // versions, definitions or token. The old directory stays readable as source-data, from
        // which one test copies apps.json.
        fs::rename(dir / "data", dir / "source-data");
    }
};

TEST_F(ImportCommand, OfflineImportIntoAFreshDataDirectoryIsWhatTheStartedServiceRuns) {
    const fs::path repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(export_from_service(repo));
    const fs::path commits = dir / "commits";
    fs::create_directories(commits);
    git(commits, {"init", "-q"});
    // Signing is switched off in this repository so that a global git setting on the machine
    // cannot make the commit ask for a key.
    git(commits, {"config", "commit.gpgsign", "false"});
    const fs::path config = write_config(
        fmt::format("\nvars:\n  PLANT: south\ngit:\n  auto_commit: true\n  repo: {}\n", commits.string()));
    const fs::path data = dir / "data";
    ASSERT_FALSE(fs::exists(data));

    // The newline in the message and the control byte in the actor must not survive: they are
    // recorded as "Nightly import" and "ops team". USER is set to show that --actor wins over it.
    const ImportRan ran = run_tool({"import", "--dir", repo.string(), "--config", config.string(), "--message",
                              "Nightly\nimport", "--actor", "ops\x01 team"},
                             {{"USER", "someone"}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    ASSERT_TRUE(ran.out.starts_with("imported (1 flows, 2 nodes, 1 edges, 1 event types, ")) << ran.out;
    const auto into = ran.out.find(fmt::format(") into {}: version ", data.string()));
    ASSERT_NE(into, std::string::npos) << ran.out;
    ASSERT_TRUE(ran.out.ends_with(kRestartNote)) << ran.out;
    // Skips ") into " with seven characters, the path, and ": version " with ten, hence 17. stoull
    // reads the digits and stops at the full stop that opens the restart note.
    const std::string number_text = ran.out.substr(into + data.string().size() + 17);
    const std::uint64_t version = std::stoull(number_text);

    // flow.json, the definitions and one commit, without a service.
    EXPECT_EQ(json::parse(read_file(data / "flow.json")).value("version", std::uint64_t{0}), version);
    EXPECT_TRUE(fs::exists(data / "events" / "order.paid.json"));
    // Counted before the service starts, so the one commit can only be the import's.
    EXPECT_EQ(git(commits, {"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_EQ(git(commits, {"log", "-1", "--format=%s"}), "Nightly import\n");

    start_service(config);
    const json flow = body_of(get("/api/flow", bearer()));
    EXPECT_EQ(flow.value("version", std::uint64_t{0}), version) << flow.dump();
    const json versions = body_of(get("/api/versions", bearer()));
    ASSERT_FALSE(versions["versions"].empty()) << versions.dump();
    const json& newest = versions["versions"][0];
    EXPECT_EQ(newest["number"], version);
    EXPECT_EQ(newest["kind"], "import");
    EXPECT_EQ(newest["actor"], "ops team");
    EXPECT_EQ(newest["message"], "Nightly import");
    EXPECT_EQ(status_of(get("/api/events/order.paid", bearer())), 200);
    const json table = body_of(get("/api/lookups/plants", bearer()));
    EXPECT_EQ(table["columns"], json::parse(R"(["b","c"])")) << table.dump();
}

TEST_F(ImportCommand, OnlineImportIsDeployedByTheTargetWithTheTokensIdentity) {
    const fs::path repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(export_from_service(repo));
    start_service(write_config("\nvars:\n  PLANT: east\n"));
    // The target's own column comes after the layout's.
    put_ok("/api/lookups/plants", R"({"kind":"codelist","description":"","owner":"","columns":["a","b"]})");
    const std::string url = fmt::format("http://127.0.0.1:{}//", port);

    // The data directory is named only to check below that an online import does not create it. No
    // --token is given, so the token has to come from KELM_LOOM_TOKEN.
    const ImportRan ran = run_tool({"import", "--dir", repo.string(), "--data-dir", (dir / "unused").string(), "--url", url,
                              "--message", "From CI"},
                             {{"KELM_LOOM_TOKEN", token()}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, kLocalWarning);
    const json versions = body_of(get("/api/versions", bearer()));
    const json& newest = versions["versions"][0];
    EXPECT_EQ(ran.out.substr(ran.out.rfind(") into ")),
              fmt::format(") into {}: version {}\n", url, newest.value("number", std::uint64_t{0})));
    EXPECT_EQ(newest["message"], "From CI");
    EXPECT_EQ(newest["kind"], "deploy");
    // The layout has b and c, the target had a and b: b and c keep the layout's order, then comes
    // a, the only one not yet listed.
    EXPECT_EQ(body_of(get("/api/lookups/plants", bearer()))["columns"], json::parse(R"(["b","c","a"])"));
    EXPECT_EQ(status_of(get("/api/events/order.paid", bearer())), 200);
    const json audit = body_of(get("/api/audit?action=flow.deploy", bearer()));
    ASSERT_FALSE(audit["entries"].empty()) << audit.dump();
    EXPECT_EQ(audit["entries"][0]["result"], "ok") << audit.dump();
    EXPECT_FALSE(fs::exists(dir / "unused"));

    // A wrong token is refused at the first request; no token text is shown.
    const ImportRan refused = run_tool({"import", "--dir", repo.string(), "--url", url}, {{"KELM_LOOM_TOKEN", "wrong-tok"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(std::string(kLocalWarning) + "import: PUT /api/events/order.paid: HTTP 401: "))
        << refused.err;
    EXPECT_EQ((refused.out + refused.err).find("wrong-tok"), std::string::npos);
    EXPECT_EQ(refused.out, "");

    // The target checks the variables it has: a name it lacks is refused there.
    const fs::path other = dir / "other";
    fs::copy(repo, other, fs::copy_options::recursive);
    const std::string main_flow = read_file(other / "flows" / "main.json");
    const auto at = main_flow.find("${var:PLANT}");
    ASSERT_NE(at, std::string::npos) << main_flow;
    // 12 is the length of "${var:PLANT}", so exactly that placeholder is replaced. The text has to
    // be read in full beforehand, since opening the stream empties the file.
    std::ofstream(other / "flows" / "main.json")
        << main_flow.substr(0, at) + "${var:ZONE}" + main_flow.substr(at + 12);
    const ImportRan lacking = run_tool({"import", "--dir", other.string(), "--url", url}, {{"KELM_LOOM_TOKEN", token()}});
    const std::string undefined = "node 'keep': variable ${var:ZONE} is not defined in this environment";
    EXPECT_EQ(lacking.status, 1);
    // The same finding shows twice: as a warning from the local check, which does not know the
    // target's variables, then as an error from the target's 422 answer. The last line is the
    // failure that sets the status to 1.
    EXPECT_EQ(lacking.err, "warning: " + undefined + " (the target checks this)\nerror: " + undefined +
                               "\nimport: the target refused the flow (422); see the errors above\n");
}

TEST_F(ImportCommand, AProtectedTargetRefusesTheOnlineDeploy) {
    const fs::path repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(export_from_service(repo));
    start_service(write_config("\nvars:\n  PLANT: east\nenvironment:\n  name: prod\n  protected: true\n"));
    // The command gets no --config here, and the name prod in the message comes from the target's
    // answer. localhost counts as loopback, so no warning about plain HTTP joins the exact stderr.
    const ImportRan ran = run_tool({"import", "--dir", repo.string(), "--url", fmt::format("http://localhost:{}", port)},
                             {{"KELM_LOOM_TOKEN", token()}});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err,
              std::string(kLocalWarning) +
                  "import: the target environment 'prod' is protected: direct deploys are disabled (promote from another "
              "environment or roll back)\n");
}

TEST_F(ImportCommand, RefusalsAndTheFrontsEdgeCases) {
    const fs::path repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(export_from_service(repo));
    // Read before the check would fail it: never read when protected.
    const fs::path broken_vars = dir / "broken-vars";
    fs::copy(repo, broken_vars, fs::copy_options::recursive);
    std::ofstream(broken_vars / "vars.json") << "[not json";
    const fs::path protected_config = dir / "protected.yaml";
    // Each config is copied to a path of its own, so the second write_config cannot take the place
    // of the first.
    fs::copy_file(write_config("\nvars:\n  PLANT: x\nenvironment:\n  name: prod\n  protected: true\n"),
                  protected_config);
    const fs::path plain_config = dir / "plain.yaml";
    fs::copy_file(write_config("\nvars:\n  OTHER: x\n"), plain_config);
    const fs::path target = dir / "target";
    const std::string usage = std::string(kImportUsage);
    const std::string valid =
        "dry run: the layout is valid (1 flows, 2 nodes, 1 edges, 1 event types, ";

    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out_prefix;
        std::string err;
    };
    // Status 2 marks a usage error and 1 a refused import. The token of two spaces counts as
    // given, so KELM_LOOM_TOKEN is not used, and as blank, so it is refused; the dry run accepts
    // it because it needs no token. Neither row with a URL expects a connection, so nothing has to
    // listen on port 9. The protected row must not complain about the broken vars.json.
    const std::vector<Row> rows{
        {"help among invalid arguments", {"import", "--bogus", "--help", "x"}, {}, 0, usage, ""},
        {"blank --token does not fall back",
         {"import", "--dir", repo.string(), "--url", "http://127.0.0.1:9", "--token", "  "},
         {{"KELM_LOOM_TOKEN", "set"}},
         2,
         "",
         "import: warning: --token shows the API token to every user of this machine; set KELM_LOOM_TOKEN "
         "instead\nimport: --url needs --token (or $KELM_LOOM_TOKEN)\n\n" +
             usage + "\n"},
        {"a dry run needs no token",
         {"import", "--dir", repo.string(), "--data-dir", target.string(), "--url", "http://127.0.0.1:9", "--token",
          "  ", "--dry-run", "--config", plain_config.string()},
         {{"KELM_LOOM_TOKEN", "set"}},
         0,
         valid,
         "import: warning: --token shows the API token to every user of this machine; set KELM_LOOM_TOKEN "
         "instead\nwarning: node 'keep': variable ${var:PLANT} is not defined in this environment (the target checks "
         "this)\n"},
        {"protected before the repository's variables",
         {"import", "--dir", broken_vars.string(), "--config", protected_config.string(), "--data-dir",
          target.string()},
         {},
         1,
         "",
         "import: environment 'prod' is protected: direct deploys, including import, are disabled (promote from "
         "another environment or roll back)\n"},
        {"an undefined variable offline",
         {"import", "--dir", repo.string(), "--config", plain_config.string(), "--data-dir", target.string()},
         {},
         1,
         "",
         "error: node 'keep': variable ${var:PLANT} is not defined in this environment\nimport: the layout does not "
         "validate; nothing was imported\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const ImportRan ran = run_tool(r.args, r.env);
        EXPECT_EQ(ran.status, r.status);
        EXPECT_TRUE(ran.out.starts_with(r.out_prefix)) << ran.out;
        // starts_with holds for an empty prefix whatever was printed, so rows that expect no
        // output need this check of their own.
        if (r.out_prefix.empty()) EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, r.err);
    }
    // No refused import recorded a version.
    EXPECT_FALSE(fs::exists(target / "flow.json") &&
                 read_file(target / "flow.json").find("plant ${var:PLANT}") != std::string::npos);
}

TEST_F(ImportCommand, ALayoutWithoutAppsOrTheInstancesVariablesStillDeploys) {
    const fs::path repo = dir / "repo";
    ASSERT_NO_FATAL_FAILURE(export_from_service(repo));
    // With no apps document in the layout, the target's own must stay byte for byte the same, so
    // it is read before the import and compared after.
    fs::remove(repo / "apps.json");
    const fs::path target = dir / "target";
    fs::create_directories(target);
    // The source service's apps document, examples included.
    ASSERT_TRUE(fs::exists(dir / "source-data" / "apps.json"));
    fs::copy_file(dir / "source-data" / "apps.json", target / "apps.json");
    const std::string before = read_file(target / "apps.json");
    // PLANT only in the repository's file: deployed, with a warning.
    std::ofstream(repo / "vars.json") << R"({"PLANT":"north"})";
    // This config defines no variables, so PLANT has only the repository's vars.json behind it.
    // That is enough to deploy with status 0, while the same flow without that file is refused
    // offline.
    const fs::path config = write_config();
    const ImportRan ran = run_tool({"import", "--dir", repo.string(), "--config", config.string(), "--data-dir",
                              target.string()},
                             {{"USERNAME", "win-user"}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, fmt::format("warning: variable(s) PLANT are defined only by {}, not by this environment's "
                                   "config or vars.json: the running instance cannot start the sources that use "
                                   "them\n",
                                   (repo / "vars.json").string()));
    EXPECT_EQ(read_file(target / "apps.json"), before);

    // The default actor comes from USERNAME when USER is unset.
    fs::rename(target, dir / "data");
    // The import went into dir/target, now renamed to dir/data, so the service lists the version
    // that the import recorded.
    start_service(config);
    const json listed = body_of(get("/api/versions", bearer()));
    EXPECT_EQ(listed["versions"][0]["actor"], "cli:win-user") << listed.dump();
}

}  // namespace
