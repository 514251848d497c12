// The app store as start-up opens it, seen through the running service:
// the example apps seeded into `apps.json` on the first start only, the
// definition routes over that file, and a deploy that records the apps
// document which a rollback then puts back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::startup::test_support::read_file;
using nlohmann::json;

// The deploys below splice this text in with `fmt::format(R"({{"flow":{}}})", kFlow)`. The doubled
// braces come out as single ones, and the braces inside the argument are copied as they are, so
// the body is `{"flow":{"nodes":...}}`.
const char* const kFlow = R"({"nodes":[{"id":"src","type":"source","match":"app:demo/go"}],"edges":[]})";

// Differs from the first flow in its match alone, which is enough to make the second deploy a
// changed flow.
const char* const kLaterFlow = R"({"nodes":[{"id":"src","type":"source","match":"app:demo/later"}],"edges":[]})";

json demo_app(const std::string& title) {
    return {{"id", "demo"},
            {"title", title},
            {"pages", json::array({{{"id", "home"}, {"title", "Home"}, {"components", json::array()}}})}};
}

// Each test drives a service process of its own over HTTP with the bearer token and looks at two
// sides: the route's answer and the files under `dir`.
class AppsService : public kelm::startup::test_support::ServiceProcessTest {
protected:
    // Gives null when the answer has no blank line after its headers. The `false` turns parse
    // exceptions off, so a body that is not JSON comes back as a discarded value and fails the
    // later expectations.
    static json body_of(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
    }
    // The status digits follow the nine characters of `HTTP/1.1 `, so `HTTP/1.1 404 Not Found`
    // gives 404. An empty or cut-off answer gives 0, which no expectation accepts.
    static int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
    std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
        return request(method, path, bearer(), body);
    }
    void start_service() {
        start({write_config().string()});
        ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << read_file(dir / "stderr");
    }
    // The exit code is checked as well, so a shutdown that ends in an error fails the test even
    // when the routes answered well.
    void stop() {
        ::kill(pid, SIGTERM);
        EXPECT_EQ(wait_exit(60s), 0) << read_file(dir / "stderr");
    }
    std::string output() const { return read_file(dir / "stdout") + read_file(dir / "stderr"); }
};

TEST_F(AppsService, TheExamplesAreSeededOnceAndADeletedOneStaysAway) {
    fs::create_directories(dir / "data");
    start_service();
    const json listed = body_of(send("GET", "/api/apps"));
    ASSERT_EQ(listed.at("apps").size(), 3U) << listed.dump();
    EXPECT_EQ(listed["apps"][0]["id"], "finance-exceptions");
    EXPECT_NE(output().find("seeded example apps: line-board, finance-exceptions, team-hub"), std::string::npos)
        << output();
    // Read while the service still runs, so the seeding must have reached the disk by then and not
    // wait for the shutdown.
    const json file = json::parse(read_file(dir / "data" / "apps.json"));
    // The array comparison is sensitive to order: the file lists the ids alphabetically, while the
    // log line above begins with `line-board`.
    EXPECT_EQ(file["seeded"], json({"finance-exceptions", "line-board", "team-hub"}));
    ASSERT_EQ(status_of(send("DELETE", "/api/apps/team-hub")), 200);
    stop();

    // Same `dir`, so this start finds the `apps.json` of the first run. The log check below needs
    // output of this run alone, as a line left over from the first start would fail it.
    start_service();
    EXPECT_EQ(output().find("seeded example apps"), std::string::npos) << output();
    EXPECT_EQ(status_of(send("GET", "/api/apps/team-hub")), 404);
    // Three seeded less the one deleted.
    EXPECT_EQ(body_of(send("GET", "/api/apps")).at("apps").size(), 2U);
    stop();
}

TEST_F(AppsService, ADeployRecordsTheAppsAndARollbackPutsThemBack) {
    fs::create_directories(dir / "data");
    start_service();
    const std::string saved = send("PUT", "/api/apps/demo", demo_app("One").dump());
    ASSERT_EQ(status_of(saved), 200) << saved;
    const std::string first = send("PUT", "/api/flow", fmt::format(R"({{"flow":{}}})", kFlow));
    ASSERT_EQ(status_of(first), 200) << first;
    // The version number of this first deploy is kept, since the rollback has to name it after a
    // later deploy has made a newer version.
    const auto recorded = body_of(first).at("version").get<std::uint64_t>();
    const json version = body_of(send("GET", fmt::format("/api/versions/{}", recorded)));
    EXPECT_EQ(version["apps"]["apps"]["demo"]["draft"]["title"], "One") << version.dump();

    ASSERT_EQ(status_of(send("PUT", "/api/apps/demo", demo_app("Two").dump())), 200);
    // Two kinds of change for the rollback to undo: an edited draft and a removed app.
    ASSERT_EQ(status_of(send("DELETE", "/api/apps/line-board")), 200);
    // This deploy follows the changes to the apps, so the rollback must reach past the latest
    // version to bring `One` back.
    const std::string later = send("PUT", "/api/flow", fmt::format(R"({{"flow":{}}})", kLaterFlow));
    ASSERT_EQ(status_of(later), 200) << later;
    const std::string rolled = send("POST", fmt::format("/api/versions/{}/rollback", recorded), "{}");
    ASSERT_EQ(status_of(rolled), 200) << rolled;
    EXPECT_EQ(body_of(send("GET", "/api/apps/demo")).at("draft").at("title"), "One");
    EXPECT_EQ(status_of(send("GET", "/api/apps/line-board")), 200);
    // The document went back to disk too.
    EXPECT_EQ(json::parse(read_file(dir / "data" / "apps.json"))["apps"]["demo"]["draft"]["title"], "One");
    stop();
}

TEST_F(AppsService, ACorruptAppsFileIsLeftAsItIs) {
    fs::create_directories(dir / "data");
    { std::ofstream(dir / "data" / "apps.json") << R"({"apps":{}})"; }
    // The prepared file is valid JSON but has no `seeded` list, unlike the file the first start
    // writes.
    start_service();
    EXPECT_NE(output().find("apps are kept in memory until restart"), std::string::npos) << output();
    EXPECT_EQ(body_of(send("GET", "/api/apps")).at("apps").size(), 3U);
    // Compared byte for byte: even a rewrite with the same content in another layout would fail.
    EXPECT_EQ(read_file(dir / "data" / "apps.json"), R"({"apps":{}})");
    stop();
}

}  // namespace
