// The packages API through the running service: package files made with
// the package command, a catalogue stand-in on a loopback socket in this
// process, viewer and admin tokens, and the audit rows each change leaves.
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "startup/startup_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::startup::packages_api_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using net::testing::CannedReply;
using nlohmann::json;

// Drives the packages API of a running service over HTTP and checks answers, roles and audit rows
// against exact values. Each test starts the service with its own packages section, mints tokens
// where roles matter, sends requests and polls the audit log. The long test first builds its
// bundles with the package command, then serves them from a Catalogue in this process, whose
// listing it changes while the service runs. Its steps build on each other: install, upgrade,
// deploy, refused uninstall, uninstall, restart. Audit checks depend on that order, because they
// count the rows written so far.
constexpr const char* kPack = "com.acme.pack";

class PackagesApiProcess : public test_support::ServiceProcessTest {
protected:
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
    // 404. An answer too short to hold a status, such as an empty one, gives 0 and fails the
    // comparison instead of throwing.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    // The body starts after the blank line that ends the headers. An answer without that line
    // gives null, and a body that is not JSON gives a discarded value, because exceptions are
    // turned off in the parse call.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }

    // The package command on the built program, before the service starts.
    std::string package(std::vector<std::string> args) {
        // The command runs through the same start and pid as the service, so bundles have to be
        // made while no service is running.
        args.insert(args.begin(), "package");
        start(args);
        // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
        // After a failed command the caller still gets whatever was printed.
        EXPECT_EQ(wait_exit(60s), 0) << test_support::read_file(dir / "stderr");
        pid = -1;
        return test_support::read_file(dir / "stdout");
    }
    static void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A package directory packed (and signed with the test's key unless
    // `key_id` is empty); the file's text. `openapi` adds one document as
    // written.
    std::string make_package(const std::string& name, const std::string& version, const std::string& key_id,
                             const std::string& openapi = "") {
        // Name and version are both in the directory name, so several versions of one package can
        // lie side by side, as in pkg-com.acme.pack-1.1.0.
        const fs::path pkg = dir / fmt::format("pkg-{}-{}", name, version);
        write(pkg / "manifest.json",
              json{{"name", name}, {"version", version}, {"title", "Pack"}, {"description", "Things " + version},
                   {"author", "Acme"}, {"license", "MIT"}, {"requires", "2.0.0"}}
                  .dump());
        // A package gets either the sub-flow or the OpenAPI document, not both. One made with a
        // document therefore adds nothing to the palette, which the counts in the long test rely
        // on.
        if (openapi.empty()) {
            write(pkg / "subflows/enrich.json", R"({"title":"Enrich","description":"Adds things.","nodes":[
                {"id":"in","type":"subflow_in"},{"id":"out","type":"subflow_out"}],"edges":[{"from":"in","to":"out"}]})");
        } else {
            write(pkg / "openapi/numbers.json", openapi);
        }
        const std::string file = (pkg / "bundle.kelmpkg.json").string();
        package({"pack", pkg.string(), "-o", file});
        // Signing changes the bundle file in place, so the text is read back afterwards. The key
        // file must exist by then: a test runs keygen before it makes its first signed package.
        if (!key_id.empty()) package({"sign", file, "--key", (dir / "k").string(), "--key-id", key_id});
        return test_support::read_file(file);
    }

    // Returns a whole header line with its line end, ready to pass where bearer() would go. The
    // token itself is created with the fixture's own bearer().
    std::string token(const std::string& name, const std::string& role) {
        const auto made =
            body_of(request("POST", "/api/auth/tokens", bearer(), json{{"name", name}, {"role", role}}.dump()));
        return fmt::format("Authorization: Bearer {}\r\n", made.value("token", ""));
    }
    void start_service(const std::string& packages_section) {
        start({write_config(packages_section).string()});
        // The service must be listening before the first request is sent. A failure here ends this
        // helper, not the test that called it.
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << test_support::read_file(dir / "stderr");
    }
    void stop_service() {
        ::kill(pid, SIGINT);
        // Exit status 0 is part of the check: an interrupt has to end the service in an orderly
        // way within the time given.
        ASSERT_EQ(wait_exit(30s), 0) << test_support::read_file(dir / "stderr");
        pid = -1;
    }
    // The audit rows of `action`, newest first, once there are `count`.
    json audit_rows(const std::string& action, std::size_t count) {
        json rows;
        // Polls because a row may appear after the answer to its request. The pauses add up to 600
        // times 50 ms, about 30 seconds. The count is the total expected so far for the action,
        // not the number of new rows: with too low a count, an older row could come back as the
        // newest.
        for (int tries = 0; tries < 600; ++tries) {
            rows = body_of(get("/api/audit?limit=100&action=" + action, bearer()))["entries"];
            if (rows.is_array() && rows.size() >= count) return rows;
            std::this_thread::sleep_for(50ms);
        }
        // Running out of time is recorded as a failure, and the rows seen last are returned so
        // that the caller can go on.
        ADD_FAILURE() << action << ": " << rows;
        return rows;
    }
};

// A catalogue stand-in whose listing the test changes as it goes.
class Catalogue {
public:
    // The handler looks up the exact request target and returns a copy of the reply made under the
    // lock, so the test can replace a file while the service is fetching. A path that was not
    // served gets 404.
    Catalogue()
        : server_([this](const net::testing::SeenRequest& request) {
              std::lock_guard lock(mutex_);
              auto it = files_.find(request.target);
              return it == files_.end() ? CannedReply{404, ""} : it->second;
          }) {}
    std::string url() const { return server_.url() + "/api/packages"; }
    // Serving a path again replaces its earlier reply, which is how the listing changes during a
    // test.
    void serve(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = CannedReply{200, std::move(body)};
    }
    // The catalogue lists `versions` of the pack, the last as current.
    void list(const std::vector<std::pair<std::string, std::string>>& versions) {
        // Needs at least one version, since the last one is read as the current. The hash is taken
        // over the exact text that is served. The download path is relative: resolved against
        // /api/packages, files/1.0.0.json becomes /api/files/1.0.0.json, the path under which the
        // test serves that file.
        json entries = json::array();
        for (const auto& [version, text] : versions)
            entries.push_back({{"version", version}, {"sha256", core::sha256_hex(text)},
                               {"download", "files/" + version + ".json"}});
        // The listing carries traps on purpose: an entry that is not an object, an
        // installed_version and an ok that the service has to replace with its own, and a
        // generated field that it has to pass through.
        serve("/api/packages", json{{"packages", json::array({"not an entry",
                                                              {{"name", kPack},
                                                               {"version", versions.back().first},
                                                               {"versions", entries},
                                                               {"installed_version", "9.9.9"},
                                                               {"publisher", "Acme"}}})},
                                    {"ok", "sent by the catalogue"},
                                    {"generated", "today"}}
                                   .dump());
    }

private:
    std::mutex mutex_;
    std::map<std::string, CannedReply> files_;
    // Declared last so that the mutex and the map exist before the server can call the handler,
    // and are destroyed only after the server is gone.
    net::testing::LoopbackHttpServer server_;
};

TEST_F(PackagesApiProcess, ListingWithoutAPackagesSectionAndTheRefusalsOfTheGroup) {
    start_service("");
    const std::string viewer = token("pkg-viewer", "viewer");
    const std::string admin = token("pkg-admin", "admin");
    // Reading the list is open to the viewer role; the changes tried further down are not.
    const json listed = body_of(get("/api/packages", viewer));
    EXPECT_EQ(listed["packages"], json::array());
    EXPECT_EQ(listed["palette"], json::array());
    const json policy = listed["policy"];
    EXPECT_EQ(policy["allow_unsigned"], false);
    EXPECT_EQ(policy["trusted_publishers"], json::array());
    EXPECT_EQ(policy["catalogue_url"], "https://catalogue.kelmco.com/api/packages");
    EXPECT_EQ(policy["kelm_loom_version"], "2.2.0");
    EXPECT_EQ(policy["official_key"]["id"], "kelmco-1");
    EXPECT_EQ(policy["official_key"]["public_key"].get<std::string>().size(), 44u);

    const std::string missing = get("/api/packages/com.acme.absent", viewer);
    EXPECT_EQ(status_of(missing), 404) << missing;
    // Compares the whole body, so an added or missing field fails as well.
    EXPECT_EQ(body_of(missing), json({{"ok", false}, {"code", "not_installed"},
                                      {"error", "package 'com.acme.absent' is not installed"}}));

    // The viewer never reaches an operation that changes or inspects.
    const std::vector<std::pair<std::string, std::string>> admin_only = {
        {"POST", "/api/packages/inspect"},
        {"POST", "/api/packages/install"},
        {"POST", "/api/packages/com.acme.pack/upgrade"},
        {"DELETE", "/api/packages/com.acme.pack"}};
    for (const auto& [method, path] : admin_only) {
        SCOPED_TRACE(method + " " + path);
        // The loop's DELETE is also what leaves the viewer's denied row that the uninstall audit
        // check below counts.
        EXPECT_EQ(status_of(request(method, path, viewer, R"({"name":"com.acme.pack"})")), 403);
    }
    // A body one byte over the group's limit is refused before any operation.
    const std::string over(8'454'145 - 13, 'x');
    const std::string body = R"({"bundle":")" + over + R"("})";
    ASSERT_EQ(body.size(), 8'454'145u);
    // Sent as admin, so that the refusal comes from the size and not from the role.
    EXPECT_EQ(status_of(request("POST", "/api/packages/install", admin, body)), 413);

    // An uninstall of nothing installed is a change refused: audited.
    const std::string refused = request("DELETE", "/api/packages/com.acme.absent", admin);
    EXPECT_EQ(status_of(refused), 404) << refused;
    // Newest first: the admin's refused uninstall, then the viewer's denial.
    const json rows = audit_rows("package.uninstall", 2);
    // Stops the test unless there are exactly two rows, since both are read by index below.
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0]["detail"], json({{"error", "package 'com.acme.absent' is not installed"}})) << rows;
    EXPECT_EQ(rows[1]["status"], 403) << rows;
    // Rows are written in order: the refused body's would be there by now.
    const json installs = body_of(get("/api/audit?action=package.install", bearer()));
    for (const auto& row : installs["entries"])
        EXPECT_FALSE(row["detail"].contains("error") || row["detail"].contains("package")) << row;
    stop_service();
}

TEST_F(PackagesApiProcess, FromTheCatalogueAndFromFilesToUninstall) {
    package({"keygen", "--out", (dir / "k").string()});
    std::string public_key = package({"pubkey", "--key", (dir / "k").string()});
    // Removes the newline after the printed key, which would otherwise end up in the verify
    // argument and in the configuration.
    public_key.pop_back();
    // These bundles are made before the service starts, as the command and the service share the
    // fixture's one child process. The three versions differ in their manifests, so their texts
    // and hashes differ too.
    const std::string v100 = make_package(kPack, "1.0.0", "acme-1");
    const std::string v110 = make_package(kPack, "1.1.0", "acme-1");
    const std::string v120 = make_package(kPack, "1.2.0", "acme-1");
    const std::string loose = make_package("com.acme.loose", "1.0.0", "");
    // Signed, then its numbers respelled as other writers spell them: the
    // same values, so the file still verifies from disk.
    std::string numbers = make_package("com.acme.numbers", "1.0.0", "acme-1",
                                       R"({"openapi":"3.0.0","info":{"title":"Numbers","version":"1"},"paths":{},)"
                                       R"("x-forms":[-0,1E2,123456789012345678901234567890]})");
    for (const auto& [written, respelled] : {std::pair{"-0.0", "-0"}, {"100.0", "1E2"},
                                             {"1.2345678901234568e+29", "123456789012345678901234567890"}}) {
        const auto at = numbers.find(written);
        // Makes sure that the packed file really holds the spelling to be replaced; otherwise the
        // test would go on without the number forms it is about.
        ASSERT_NE(at, std::string::npos) << written << " in " << numbers;
        numbers.replace(at, std::string_view(written).size(), respelled);
    }
    write(dir / "numbers.kelmpkg.json", numbers);
    package({"verify", (dir / "numbers.kelmpkg.json").string(), "--public-key", public_key, "--key-id", "acme-1"});

    Catalogue catalogue;
    // The three files can be downloaded from the beginning, but the first listing names 1.0.0
    // alone, so no update is on offer yet.
    for (const auto& [version, text] : {std::pair{"1.0.0", v100}, {"1.1.0", v110}, {"1.2.0", v120}})
        catalogue.serve(fmt::format("/api/files/{}.json", version), text);
    catalogue.list({{"1.0.0", v100}});
    // Unsigned bundles are allowed here so that the loose package can be installed later, and the
    // publisher id matches the key id used for signing.
    const std::string section = fmt::format(
        "\npackages:\n  allow_unsigned: true\n  catalogue_url: '{}'\n  trusted_publishers:\n"
        "    - id: acme-1\n      public_key: '{}'\n",
        catalogue.url(), public_key);
    start_service(section);
    const std::string viewer = token("pkg-viewer", "viewer");
    const std::string admin = token("pkg-admin", "admin");

    // The catalogue view before anything is installed.
    json view = body_of(get("/api/packages/catalogue", viewer));
    // The catalogue sent a text under ok; the service answers with its own value.
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["offline"], false);
    EXPECT_EQ(view["catalogue_url"], catalogue.url());
    EXPECT_EQ(view["generated"], "today");
    EXPECT_EQ(view["packages"][0], "not an entry");
    // The catalogue claimed 9.9.9. The answer has to come from what this service has installed,
    // which is nothing so far.
    EXPECT_EQ(view["packages"][1]["installed_version"], nullptr);
    EXPECT_EQ(view["packages"][1]["update_available"], false);
    EXPECT_EQ(view["packages"][1]["publisher"], "Acme");

    // Inspection changes nothing and audits nothing.
    const std::string inspected = request("POST", "/api/packages/inspect", admin, json{{"name", kPack}}.dump());
    ASSERT_EQ(status_of(inspected), 200) << inspected;
    EXPECT_EQ(body_of(inspected)["source"], "catalogue");
    EXPECT_EQ(body_of(inspected)["trust"], "trusted");
    const std::string inspect_refused =
        request("POST", "/api/packages/inspect", admin, json{{"bundle", {{"format", "other"}}}}.dump());
    EXPECT_EQ(status_of(inspect_refused), 422) << inspect_refused;
    // The list is still empty after one accepted and one refused inspection.
    EXPECT_EQ(body_of(get("/api/packages", viewer))["packages"], json::array());

    const std::string installed = request("POST", "/api/packages/install", admin, json{{"name", kPack}}.dump());
    ASSERT_EQ(status_of(installed), 200) << installed;
    EXPECT_EQ(body_of(installed)["package"]["version"], "1.0.0");
    // A first install has no previous version; the upgrades below report the one they replaced.
    EXPECT_EQ(body_of(installed)["previous"], nullptr);
    json rows = audit_rows("package.install", 1);
    // The whole detail is compared, so a first install must not carry upgraded_from. The hash has
    // to be the one given in the answer.
    EXPECT_EQ(rows[0]["detail"], json({{"package", kPack}, {"version", "1.0.0"}, {"trust", "trusted"},
                                       {"key_id", "acme-1"}, {"source", "catalogue"},
                                       {"sha256", body_of(installed)["package"]["sha256"]}}));

    // The stand-in lists newer versions: the view says so.
    catalogue.list({{"1.0.0", v100}, {"1.1.0", v110}, {"1.2.0", v120}});
    // The changed listing has to show in the very next view, without a restart. Its current
    // version is now 1.2.0 while 1.0.0 is installed.
    view = body_of(get("/api/packages/catalogue", viewer));
    EXPECT_EQ(view["packages"][1]["installed_version"], "1.0.0");
    EXPECT_EQ(view["packages"][1]["update_available"], true);
    EXPECT_EQ(view["ok"], true);

    // Another `name` in the body is replaced by the path's.
    std::string upgraded = request("POST", "/api/packages/com.acme.pack/upgrade", admin,
                                   json{{"name", "com.somebody.else"}, {"version", "1.1.0"}}.dump());
    ASSERT_EQ(status_of(upgraded), 200) << upgraded;
    EXPECT_EQ(body_of(upgraded)["previous"], "1.0.0");
    // No deployed flow calls the pack yet, so nothing has to be deployed again. The later upgrade,
    // made with seven calling nodes deployed, expects true.
    EXPECT_EQ(body_of(upgraded)["redeploy"], false);
    rows = audit_rows("package.upgrade", 1);
    EXPECT_EQ(rows[0]["detail"]["upgraded_from"], "1.0.0");
    EXPECT_EQ(rows[0]["detail"]["version"], "1.1.0");

    // Bundles that are not this package, refused before any signature check.
    struct Wrong {
        std::string label;
        json bundle;
        std::string error;
    };
    const std::vector<Wrong> wrong = {
        {"another package", json::parse(loose), "this bundle is com.acme.loose, not com.acme.pack"},
        {"no package at all", {{"format", "kelm-loom-package/1"}, {"payload", {{"x", 1}}}},
         "this bundle is not a package, not com.acme.pack"},
    };
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        SCOPED_TRACE(wrong[i].label);
        const std::string answer =
            request("POST", "/api/packages/com.acme.pack/upgrade", admin, json{{"bundle", wrong[i].bundle}}.dump());
        EXPECT_EQ(status_of(answer), 422) << answer;
        EXPECT_EQ(body_of(answer), json({{"ok", false}, {"code", "malformed"}, {"error", wrong[i].error}}));
        // One upgrade row exists before the loop, so the first case waits for 2 rows and the
        // second for 3. The newest is then the refusal just made.
        EXPECT_EQ(audit_rows("package.upgrade", i + 2)[0]["detail"], json({{"error", wrong[i].error}}));
    }

    // A signed file with number forms a reader could rewrite installs as it
    // verifies from disk; an unsigned one is audited without a key id.
    const std::string with_numbers = request("POST", "/api/packages/install", admin, R"({"bundle":)" + numbers + "}");
    ASSERT_EQ(status_of(with_numbers), 200) << with_numbers;
    EXPECT_EQ(body_of(with_numbers)["package"]["trust"], "trusted");
    const std::string unsigned_install =
        request("POST", "/api/packages/install", admin, json{{"bundle", json::parse(loose)}}.dump());
    ASSERT_EQ(status_of(unsigned_install), 200) << unsigned_install;
    // Three installs so far, newest first: loose, numbers, pack. The pack's upgrade is recorded
    // under its own action and does not count here.
    rows = audit_rows("package.install", 3);
    EXPECT_EQ(rows[0]["detail"]["package"], "com.acme.loose");
    EXPECT_EQ(rows[0]["detail"]["key_id"], nullptr);
    EXPECT_EQ(rows[0]["detail"]["source"], "upload");
    EXPECT_FALSE(rows[0]["detail"].contains("upgraded_from"));
    EXPECT_EQ(rows[1]["detail"]["package"], "com.acme.numbers");

    json listed = body_of(get("/api/packages", viewer));
    ASSERT_EQ(listed["packages"].size(), 3u);
    // In name order: the loose package's sub-flow, then the pack's.
    ASSERT_EQ(listed["palette"].size(), 2u) << listed["palette"];
    EXPECT_EQ(listed["palette"][0]["ref"], "pkg:com.acme.loose/enrich");
    EXPECT_EQ(listed["palette"][1], json({{"ref", "pkg:com.acme.pack/enrich"}, {"package", kPack},
                                          {"package_title", "Pack"}, {"version", "1.1.0"}, {"id", "enrich"},
                                          {"title", "Enrich"}, {"description", "Adds things."}}));
    EXPECT_EQ(listed["policy"]["trusted_publishers"], json::array({"acme-1"}));
    EXPECT_EQ(listed["policy"]["allow_unsigned"], true);

    // Seven nodes of the deployed flow call the pack.
    json nodes = json::array({{{"id", "s"}, {"type", "source"}, {"match", "*"}}});
    json edges = json::array();
    // Seven callers are more than the refusal text spells out: it names five and counts the rest,
    // so both parts of the message can be checked.
    for (int i = 1; i <= 7; ++i) {
        nodes.push_back({{"id", fmt::format("c{}", i)}, {"type", "subflow"}, {"calls", "pkg:com.acme.pack/enrich"}});
        edges.push_back({{"id", fmt::format("e{}", i)}, {"from", "s"}, {"to", fmt::format("c{}", i)}});
    }
    const std::string deployed =
        request("PUT", "/api/flow", bearer(), json{{"flow", {{"nodes", nodes}, {"edges", edges}}}}.dump());
    ASSERT_EQ(status_of(deployed), 200) << deployed;

    // An upgrade asked by version alone; the deployed flow needs a redeploy.
    upgraded = request("POST", "/api/packages/com.acme.pack/upgrade", admin, json{{"version", "1.2.0"}}.dump());
    ASSERT_EQ(status_of(upgraded), 200) << upgraded;
    EXPECT_EQ(body_of(upgraded)["previous"], "1.1.0");
    // The deployed flow calls the pack, so replacing 1.1.0 with 1.2.0 asks for a redeploy.
    EXPECT_EQ(body_of(upgraded)["redeploy"], true);

    const std::string in_use = request("DELETE", "/api/packages/com.acme.pack", admin);
    ASSERT_EQ(status_of(in_use), 409) << in_use;
    const json refusal = body_of(in_use);
    EXPECT_EQ(refusal["code"], "in_use");
    // The structured list holds all seven callers, though the text is shortened.
    EXPECT_EQ(refusal["in_use"].size(), 7u);
    const std::string text = refusal["error"];
    // The text begins with c1 and ends with "and 2 more", since 7 less the 5 named leaves 2. c6 is
    // the first node that must not be named, which the search for its id and opening bracket
    // checks.
    EXPECT_TRUE(text.starts_with("a deployed flow still uses it: c1 (flow '")) << text;
    EXPECT_TRUE(text.ends_with(" and 2 more")) << text;
    EXPECT_EQ(text.find("c6 ("), std::string::npos) << text;
    // The audit row repeats the text sent to the client. This is the first uninstall row of this
    // test.
    EXPECT_EQ(audit_rows("package.uninstall", 1)[0]["detail"], json({{"error", text}}));

    const std::string emptied = request("PUT", "/api/flow", bearer(),
                                        json{{"flow", {{"nodes", json::array()}, {"edges", json::array()}}}}.dump());
    // The flow has to be emptied first: while its nodes call the pack, the same DELETE is answered
    // with 409.
    ASSERT_EQ(status_of(emptied), 200) << emptied;
    const std::string removed = request("DELETE", "/api/packages/com.acme.pack", admin);
    ASSERT_EQ(status_of(removed), 200) << removed;
    EXPECT_EQ(body_of(removed), json({{"ok", true}, {"name", kPack}, {"version", "1.2.0"}, {"kept_apps", json::array()}}));
    // Two rows by now, the refusal and then this removal, whose detail has the package and version
    // and no error.
    EXPECT_EQ(audit_rows("package.uninstall", 2)[0]["detail"], json({{"package", kPack}, {"version", "1.2.0"}}));
    stop_service();

    // Without the publisher and unsigned files, what stays is listed but
    // inactive, and offers nothing to the palette.
    start_service(fmt::format("\npackages:\n  catalogue_url: '{}'\n", catalogue.url()));
    listed = body_of(get("/api/packages", bearer()));
    // The loose and numbers packages remain, as removing the pack left them installed across the
    // restart. The first is unsigned, which this configuration no longer allows, and the second
    // has lost its trusted publisher.
    ASSERT_EQ(listed["packages"].size(), 2u) << listed;
    for (const auto& entry : listed["packages"]) {
        EXPECT_EQ(entry["active"], false) << entry;
        // An inactive package has to say why, but the wording is left open here.
        EXPECT_TRUE(entry["inactive_reason"].is_string()) << entry;
    }
    EXPECT_EQ(listed["palette"], json::array());
    stop_service();
}

TEST_F(PackagesApiProcess, OfflineCatalogueViewAndInstallByName) {
    start_service("\npackages:\n  catalogue_url: ''\n");
    const json view = body_of(get("/api/packages/catalogue", bearer()));
    // Being offline is not an error for the view, which still answers ok with no packages. The
    // whole body is compared, so a generated field would fail.
    EXPECT_EQ(view, json({{"ok", true}, {"offline", true}, {"packages", json::array()}, {"catalogue_url", ""}}));
    const std::string by_name = request("POST", "/api/packages/install", bearer(), json{{"name", kPack}}.dump());
    // Installing by name needs a catalogue to fetch from, so what the view reports calmly is a
    // failure here, and the message points to installing from a file.
    EXPECT_EQ(status_of(by_name), 502) << by_name;
    EXPECT_EQ(body_of(by_name)["error"],
              "no catalogue is configured (packages.catalogue_url is empty): install from a file");
    stop_service();
}

}  // namespace
}  // namespace kelm::startup::packages_api_test
