// The lookup store as start-up opens it, seen through the running service:
// `lookups.db` in the data directory behind the lookups routes, `lookup`
// nodes of the deployed flow reading it at once, the deploy's table
// warnings, the version snapshot a rollback puts back, database failures
// answered as the server's, and a file that is no database leaving the
// service up on an empty in-memory store.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "sources/webhook/webhook_test_support.hpp"
#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::sources::webhook::test_support::openssl_hmac_hex;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// Used on both sides: start_service hands it to the service through the environment, and
// post_order signs with it. The two must agree for an order to be accepted.
constexpr const char* kHookSecret = "lookups-hook-secret";

// An order's outlet resolved in the `outlets` table; no entry fails it.
std::string lookup_flow(const std::string& column) {
    // The flow carries the secret only as a ${...} reference, so the service must be started with
    // that variable set. `column` is the table column copied into `outlet_name`; passing one that
    // the table lacks provokes the deploy warning.
    return json{{"nodes",
                 {{{"id", "src"},
                   {"type", "source"},
                   {"match", "webhook:orders"},
                   {"webhook",
                    {{"signature",
                      {{"scheme", "hmac_sha256"},
                       {"header", "X-Signature"},
                       {"prefix", "sha256="},
                       {"secret", "${KELM_TEST_HOOK_SECRET}"}}}}}},
                  {{"id", "outlet"},
                   {"type", "lookup"},
                   {"table", "outlets"},
                   {"key", "${outlet}"},
                   {"set", {{"outlet_name", column}}}}}},
                {"edges", {{{"id", "a"}, {"from", "src"}, {"to", "outlet"}}}}}
        .dump();
}

// Runs the real service on a data directory of the test's own and speaks raw HTTP to it. Helpers
// return the whole answer, head included, which status_of and body_of then take apart.
class LookupsService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // Parses what follows the blank line, four bytes past its start. Parsing does not throw: no
    // blank line gives null and a malformed body a discarded value, so it is a later at() that
    // fails the test.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // In "HTTP/1.1 200 OK" the status code takes the three characters from index 9. An answer too
    // short to hold it counts as 0, which matches no expected status.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    std::string deploy(const std::string& flow) {
        // `flow` is already JSON text and is inserted unquoted; the doubled braces are fmt's
        // escape for the outer object.
        return request("PUT", "/api/flow", bearer(), fmt::format(R"({{"flow":{}}})", flow));
    }
    std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
        return request(method, path, bearer(), body);
    }
    // The token goes into a shell command inside a quoted header, so a line break at its end must
    // not come along.
    std::string token() const {
        std::string text = read_file(dir / "data" / "api_token");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    // Authenticates by signature instead of the bearer token. The HMAC covers exactly the bytes
    // sent as the body, and "sha256=" has to equal the prefix named in lookup_flow.
    std::string post_order(const std::string& body) {
        return request("POST", "/api/hooks/orders",
                       fmt::format("X-Signature: sha256={}\r\n", openssl_hmac_hex(kHookSecret, body)), body);
    }
    // Returns once the service reports that it listens, so requests may follow at once. It can be
    // called again after stop(), with the same data directory.
    void start_service() {
        start({write_config().string()}, {{"KELM_TEST_HOOK_SECRET", kHookSecret}});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }
    // Waits for the process to end, which lets a test restart on the same files, and demands exit
    // code 0 for an orderly shutdown.
    void stop() {
        ::kill(pid, SIGTERM);
        EXPECT_EQ(wait_exit(60s), 0) << read_file(dir / "stderr");
    }
};

TEST_F(LookupsService, NodesReadLookupsDbAtOnceAndTheDeployWarnsOfMissingColumns) {
    fs::create_directories(dir / "data");
    start_service();
    ASSERT_TRUE(fs::exists(dir / "data" / "lookups.db"));
    const json listed = body_of(get("/api/lookups", bearer()));
    // A new store already holds six tables. `outlets` is one of them and has the column `name`,
    // which is why this test never creates it.
    ASSERT_EQ(listed.at("tables").size(), 6U) << listed.dump();

    const std::string warned = deploy(lookup_flow("nickname"));
    // A missing column is only a warning: the deploy still succeeds with 200, and the text names
    // table and column.
    ASSERT_EQ(status_of(warned), 200) << warned;
    EXPECT_NE(warned.find("lookup table 'outlets' has no column nickname"), std::string::npos) << warned;
    const std::string deployed = deploy(lookup_flow("name"));
    ASSERT_EQ(status_of(deployed), 200) << deployed;
    EXPECT_EQ(deployed.find("has no column"), std::string::npos) << deployed;
    // The view names the deployed node.
    const json view = body_of(get("/api/lookups/outlets", bearer()));
    ASSERT_EQ(view.at("referenced_by").size(), 1U) << view.dump();
    EXPECT_EQ(view.at("referenced_by")[0].at("node_id"), "outlet");

    const std::string order = R"({"outlet":"A1"})";
    const std::string before = post_order(order);
    // The table has no entry A1 yet, so the record fails, and the answer to the sender names the
    // key that was not found.
    EXPECT_NE(status_of(before), 200) << before;
    EXPECT_NE(before.find("A1"), std::string::npos) << before;
    const std::string upserted =
        send("POST", "/api/lookups/outlets/entries", R"({"entries":[{"key":"A1","values":{"name":"North"}}]})");
    ASSERT_EQ(status_of(upserted), 200) << upserted;
    // No redeploy: the running node sees the entry with the next record.
    const std::string after = post_order(order);
    EXPECT_EQ(status_of(after), 200) << after;
    EXPECT_EQ(body_of(after).value("ok", false), true) << after;
    stop();
}

// The recorded version serves two rollbacks: one that succeeds and merges with later changes, and
// one that has to be refused as a whole.
TEST_F(LookupsService, ARollbackPutsBackTablesAndColumnsAndAKindConflictChangesNothing) {
    fs::create_directories(dir / "data");
    start_service();
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/shifts", R"({"kind":"codelist","columns":["from","to"]})")), 200);
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/outlets",
                             R"({"kind":"codelist","description":"v1","columns":["name","region"]})")),
              200);
    // This deploy records the version together with the tables as they are now: `shifts` with from
    // and to, `outlets` with name and region. Both tables must therefore be set up before it.
    const std::string first = deploy(lookup_flow("name"));
    ASSERT_EQ(status_of(first), 200) << first;
    const auto recorded = body_of(first).at("version").get<std::uint64_t>();

    // The table goes, a column goes, another table comes; a new version.
    ASSERT_EQ(status_of(send("DELETE", "/api/lookups/shifts")), 200);
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/outlets", R"({"kind":"codelist","columns":["park"]})")), 200);
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/later", R"({"kind":"xref"})")), 200);
    ASSERT_EQ(status_of(deploy(lookup_flow("park"))), 200);

    const std::string rolled = send("POST", fmt::format("/api/versions/{}/rollback", recorded), "{}");
    ASSERT_EQ(status_of(rolled), 200) << rolled;
    EXPECT_EQ(body_of(get("/api/lookups/shifts", bearer())).at("columns"), json({"from", "to"}));
    const json outlets = body_of(get("/api/lookups/outlets", bearer()));
    // The recorded columns come back first and `park`, added since, is kept after them: the
    // rollback merges columns and does not drop the newer one.
    EXPECT_EQ(outlets.at("columns"), json({"name", "region", "park"})) << outlets.dump();
    EXPECT_EQ(outlets.at("description"), "v1");
    // A table created after the recorded version survives the rollback.
    EXPECT_EQ(status_of(get("/api/lookups/later", bearer())), 200);

    // The recorded codelist exists now as an xref: refused, nothing changed.
    ASSERT_EQ(status_of(send("DELETE", "/api/lookups/shifts")), 200);
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/shifts", R"({"kind":"xref"})")), 200);
    // "v3" is the witness for the refusal below: a rollback applied in part would have put "v1"
    // back on `outlets` although `shifts` was in conflict.
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/outlets", R"({"kind":"codelist","description":"v3"})")), 200);
    const std::string refused = send("POST", fmt::format("/api/versions/{}/rollback", recorded), "{}");
    EXPECT_EQ(status_of(refused), 422) << refused;
    EXPECT_NE(refused.find("lookup table 'shifts' exists with a different kind; it cannot be replaced"),
              std::string::npos)
        << refused;
    EXPECT_EQ(body_of(get("/api/lookups/outlets", bearer())).at("description"), "v3");
    EXPECT_EQ(body_of(get("/api/lookups/shifts", bearer())).at("columns"), json::array());
    stop();
}

TEST_F(LookupsService, DatabaseFailuresAreTheServersAndTheImportTakesNoByteOverItsLimit) {
    fs::create_directories(dir / "data");
    start_service();
    // One byte over 32 MiB, sent by a real client.
    const fs::path big = dir / "big.csv";
    {
        std::ofstream out(big, std::ios::binary);
        out << "key,name\n";
        // The header line is 9 bytes, so 33,554,432 + 1 - 9 bytes of filler bring the file to
        // 33,554,433, one more than 32 * 1024 * 1024. The stream closes with this block, before
        // curl reads the file.
        out << std::string(33'554'432 + 1 - 9, 'x');
    }
    // The empty `Expect:` header stops curl from waiting for a go-ahead before it sends the body.
    // The answer's body goes to curl.out, so the pipe carries the status code alone. --data-binary
    // sends the file with its newlines intact.
    const std::string command = fmt::format(
        "curl -s -o {} -w '%{{http_code}}' -H 'Expect:' -H 'Authorization: Bearer {}' --data-binary @{} "
        "'http://127.0.0.1:{}/api/lookups/outlets/import?dry_run=true'",
        (dir / "curl.out").string(), token(), big.string(), port);
    std::string code;
    // If the pipe cannot be opened, `code` stays empty and the comparison with 413 fails.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[16] = {};
        while (std::fgets(buf, sizeof buf, pipe) != nullptr) code += buf;
        ::pclose(pipe);
    }
    EXPECT_EQ(code, "413");
    EXPECT_EQ(read_file(dir / "curl.out"), "Failed to buffer the request body: length limit exceeded");

    // Writes refused under the service, as a read-only file refuses them.
    kelm::db::testing::SideDb side((dir / "data" / "lookups.db").string());
    // RAISE(ABORT) makes the statement fail with the given message. The first trigger stops new
    // entries, the second changes to an existing table's row, so the two requests below each meet
    // one of them.
    side.exec(
        "CREATE TRIGGER no_entry BEFORE INSERT ON lookup_entries BEGIN SELECT RAISE(ABORT, 'attempt to write a "
        "readonly database'); END;"
        "CREATE TRIGGER no_table BEFORE UPDATE ON lookup_tables BEGIN SELECT RAISE(ABORT, 'attempt to write a "
        "readonly database'); END;");
    // `outlets` exists already, so this PUT is an update and runs into the second trigger.
    const std::string put = send("PUT", "/api/lookups/outlets", R"({"kind":"codelist"})");
    EXPECT_EQ(status_of(put), 500) << put;
    EXPECT_NE(put.find("attempt to write a readonly database"), std::string::npos) << put;
    const std::string upsert = send("POST", "/api/lookups/outlets/entries", R"({"entries":[{"key":"A1"}]})");
    EXPECT_EQ(status_of(upsert), 500) << upsert;
    // A key that quotes the missing-table phrase is still refused as a key.
    const std::string phrase =
        send("POST", "/api/lookups/outlets/entries", R"({"entries":[{"key":"does not exist","values":{"a":[1]}}]})");
    // The insert trigger is still in place and would lead to a 500, so the 422 also shows that the
    // request is refused before anything is written.
    EXPECT_EQ(status_of(phrase), 422) << phrase;
    // With the table gone reads fail as well, which the triggers could not bring about. The export
    // must then answer 500 with SQLite's own message and not pass for an empty table.
    side.exec("DROP TABLE lookup_entries");
    const std::string exported = get("/api/lookups/outlets/csv", bearer());
    EXPECT_EQ(status_of(exported), 500) << exported;
    EXPECT_NE(exported.find("no such table: lookup_entries"), std::string::npos) << exported;
    stop();
}

TEST_F(LookupsService, AFileThatIsNoDatabaseLeavesAnEmptyStoreUntilRestart) {
    fs::create_directories(dir / "data");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // service opens the file.
    std::ofstream(dir / "data" / "lookups.db") << "not an SQLite database, only text, and long enough to be read";
    start_service();
    const std::string logged = read_file(dir / "stdout") + read_file(dir / "stderr");
    EXPECT_NE(logged.find("lookup tables unavailable ("), std::string::npos) << logged;
    EXPECT_NE(logged.find("`lookup` nodes see an empty in-memory store until restart"), std::string::npos);
    // The substitute store starts with no tables, unlike a new lookups.db with its six. The
    // service still answers the route normally.
    EXPECT_EQ(body_of(get("/api/lookups", bearer())).at("tables"), json::array());
    ASSERT_EQ(status_of(send("PUT", "/api/lookups/shifts", R"({"kind":"codelist"})")), 200);
    EXPECT_EQ(body_of(get("/api/lookups", bearer())).at("tables").size(), 1U);
    stop();

    // The file is still no database, so the second start falls back again. That `shifts` is gone
    // proves that the earlier PUT lived in memory only.
    start_service();
    EXPECT_EQ(body_of(get("/api/lookups", bearer())).at("tables"), json::array());
    stop();
}

}  // namespace
