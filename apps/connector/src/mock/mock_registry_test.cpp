/*
 * Tests the registry against real files in a temporary directory and, without one, as a plain
 * in-memory object. The file tests write `mocks.json`, load it through `init` or `load_file`, and
 * check the services in force, the log lines and what is left in the directory. One test holds an
 * edit open on a second thread to show that readers are not blocked. The in-memory tests cover
 * shadowing, sort order and when call counters restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "core/text_file.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::mock {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives each test a directory of its own with a random suffix, so that tests running at the same
// time do not share a `mocks.json`, and removes it with its contents afterwards.
class MockRegistryDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mock_registry_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps the bytes as given, which the byte-for-byte comparisons rely on. The
    // stream is a temporary, so the file is flushed and closed when the statement ends, before a
    // registry reads it.
    void write_mocks(std::string_view text) { std::ofstream(dir_ / "mocks.json", std::ios::binary) << text; }
    fs::path dir_;
};

// Builds the smallest service that passes validation: one endpoint with a single response. The
// path must start with `/`, or a saved service would be refused when loaded again.
MockService service(std::string path, std::uint16_t status = 200) {
    Endpoint e;
    e.path = std::move(path);
    e.response = MockResponse{.status = status};
    MockService s;
    s.endpoints.push_back(std::move(e));
    return s;
}

const std::string sound_text = R"({"erp": {"endpoints": [{"path": "/x", "response": {}}]}})";

// The blank and missing files are both quiet and define nothing; the other faulty texts must each
// give a copy, two warnings and no services.
TEST_F(MockRegistryDir, StartUpWithEachKindOfFile) {
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        bool warns;
        // Only a part of the message: the array case gets the fixed text of `check_mock_services`,
        // while the other two come from reading the text and are recognised by the position they
        // name.
        std::string warning_part;
        std::size_t services;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, "", 0},
        {"blank", std::string(" \n\t\n "), false, "", 0},
        {"array", std::string("[]"), true, "`mocks` must be an object of `{ name: { endpoints: [...] } }`", 0},
        {"trailing text", std::string("{} x"), true, "line 1", 0},
        {"byte-order mark", "\xEF\xBB\xBF" + sound_text, true, "line 1", 0},
        {"sound", sound_text, false, "", 1},
    };
    const fs::path path = dir_ / "mocks.json";
    const fs::path bad = dir_ / "mocks.json.bad";
    for (const auto& c : cases) {
        fs::remove(path);
        // Removes the copy of the previous case too, as it would make a later check for the `.bad`
        // file pass or fail wrongly.
        fs::remove(bad);
        if (c.text) write_mocks(*c.text);
        MockServices registry;
        // The capture must be in place before `init`, which does the logging.
        core::test_support::LogCapture log("kelm_loom::mock");
        registry.init(dir_);
        EXPECT_EQ(registry.names().size(), c.services) << c.what;
        const auto lines = log.lines();
        if (!c.warns) {
            EXPECT_TRUE(lines.empty()) << c.what;
            EXPECT_FALSE(fs::exists(bad)) << c.what;
            continue;
        }
        // A file that does not load is kept, byte for byte, before it is ignored.
        ASSERT_EQ(lines.size(), 2u) << c.what;
        // The order follows the calls: `load_file` logs the copy while it is failing, and `init`
        // logs the returned failure after that.
        EXPECT_EQ(lines[0], "warning: " + path.string() + " is kept as " + bad.string()) << c.what;
        EXPECT_EQ(core::read_file_bytes(bad.string()).value_or("<none>"), *c.text) << c.what;
        const std::string prefix = "warning: mocks.json ignored: " + path.string() + ": ";
        EXPECT_TRUE(lines[1].starts_with(prefix)) << c.what << ": " << lines[1];
        EXPECT_NE(lines[1].find(c.warning_part), std::string::npos) << c.what << ": " << lines[1];
    }
}

TEST_F(MockRegistryDir, EditAfterAFailedLoadLeavesTheFileKeptBesideIt) {
    // One bad service among sound ones: nothing loads.
    const std::string original =
        R"({"erp": {"endpoints": [{"path": "/x", "response": {}}]}, "bad": {"endpoints": []}})";
    write_mocks(original);
    MockServices registry;
    registry.init(dir_);
    ASSERT_TRUE(registry.names().empty());

    // The refused load left the file map empty, so `next` holds only `new` and the save drops
    // `erp` from `mocks.json`. From then on `erp` exists only in the `.bad` copy, which the last
    // check compares with the original text.
    ASSERT_TRUE(registry.edit_file_services([](const MockServiceMap&, const MockServiceMap& file) {
        auto next = file;
        next.emplace("new", service("/new"));
        return std::optional(next);
    }));
    EXPECT_EQ(registry.names(), std::vector<std::string>{"new"});
    EXPECT_EQ(core::read_file_bytes((dir_ / "mocks.json.bad").string()).value_or("<none>"), original);
}

TEST_F(MockRegistryDir, FailedLoadKeepsTheFileServices) {
    write_mocks(sound_text);
    MockServices registry;
    registry.init(dir_);
    // Two faulty services show that checking goes on after the first fault and that the messages
    // are joined with `; ` in name order.
    write_mocks(R"({"a": {"endpoints": []}, "b": {"endpoints": []}})");
    auto r = registry.load_file();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir_ / "mocks.json").string() +
                                     ": mock service 'a': a mock service needs at least one endpoint; "
                                     "mock service 'b': a mock service needs at least one endpoint");
    // `erp` comes from the first load; the second one failed before it reached the install.
    EXPECT_EQ(registry.names(), std::vector<std::string>{"erp"});
}

TEST_F(MockRegistryDir, SaveWritesPrettyTextWithoutFinalNewlineAndReadsBack) {
    MockServices registry;
    registry.init(dir_);
    ASSERT_TRUE(registry.save_file({}));
    EXPECT_EQ(*core::read_utf8_file((dir_ / "mocks.json").string()), "{}");

    // Listed as `b`, `a` on purpose: the text below must start with `a`, so the written order does
    // not depend on the order given here.
    MockServiceMap services{{"b", service("/b")}, {"a", service("/a", 201)}};
    ASSERT_TRUE(registry.save_file(services));
    const auto text = *core::read_utf8_file((dir_ / "mocks.json").string());
    // The 13 characters are the brace and newline (2), the indented key with its colon, space and
    // brace (8), a newline (1) and the first two spaces of the next level's indent (2).
    EXPECT_EQ(text.substr(0, 13), "{\n  \"a\": {\n  ");
    EXPECT_NE(text.back(), '\n');
    // Fields that were not set are left out of the text altogether, not written as null.
    EXPECT_EQ(text.find("fault"), std::string::npos);
    EXPECT_EQ(text.find("responses"), std::string::npos);
    EXPECT_TRUE(registry.names().empty()) << "saving installs nothing";
    ASSERT_TRUE(registry.load_file());
    EXPECT_EQ(registry.find("a")->second, services.at("a"));
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b"}));
    // Nothing is left beside the file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // The one entry is `mocks.json`, so neither a temporary file nor a `.bad` copy was made.
    EXPECT_EQ(entries, 1u);
}

// A service as deep as the API takes sits one level deeper in the file, under
// its name: it reads back at the next start, and the others with it.
TEST_F(MockRegistryDir, AServiceAsDeepAsTheApiTakesReadsBackFromTheFile) {
    // Wraps the number 1 in `levels` arrays: `nested(2)` is `[[1]]`.
    const auto nested = [](int levels) {
        json value = 1;
        for (int i = 0; i < levels; ++i) value = json::array({value});
        return value;
    };
    // In the file the body sits inside five more levels: the root object, the service, its
    // endpoint list, the endpoint and the response. A body of 123 levels therefore makes 128 in
    // all, against 127 for the service alone.
    for (const int levels : {10, 123}) {
        SCOPED_TRACE(levels);
        MockService deep = service("/deep");
        deep.endpoints[0].response->body = nested(levels);
        MockServices registry;
        registry.init(dir_);
        ASSERT_TRUE(registry.save_file({{"deep", deep}, {"plain", service("/plain")}}));
        // A second registry has nothing in memory, so whatever it finds must have come from the
        // file.
        MockServices restarted;
        restarted.init(dir_);
        EXPECT_EQ(restarted.names(), (std::vector<std::string>{"deep", "plain"}));
        ASSERT_TRUE(restarted.find("deep"));
        EXPECT_EQ(restarted.find("deep")->second, deep);
    }
}

TEST_F(MockRegistryDir, FailedSaveLeavesNoTemporaryFileBehind) {
    MockServices registry;
    registry.init(dir_);
    // A directory in the file's place makes the final rename fail, as root too.
    fs::create_directories(dir_ / "mocks.json" / "keep");
    auto r = registry.save_file({{"a", service("/a")}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with((dir_ / "mocks.json").string() + ": ")) << r.error().message;
    // Collects names instead of a count, so a leftover temporary file would show up by name in the
    // failure.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"mocks.json"});
    EXPECT_TRUE(fs::exists(dir_ / "mocks.json" / "keep"));
}

// An edit holds the registry's writers from its look at the maps through the
// write of mocks.json; the readers (the access guard on the connections'
// threads among them) go on meanwhile and see the definitions before it.
TEST_F(MockRegistryDir, ReadersGoOnWhileAnEditWritesTheFile) {
    MockServices registry;
    registry.init(dir_);
    MockService pub = service("/x");
    // Set so that the reader below can prove it got the definition itself and not just the name.
    pub.is_public = true;
    ASSERT_TRUE(registry.edit_file_services([&](const MockServiceMap&, const MockServiceMap&) {
        return std::optional<MockServiceMap>(MockServiceMap{{"pub", pub}});
    }));
    // `editing` tells the test that the callback has started, which means the writer lock is held;
    // `go_on` keeps the callback there until the reads have been tried.
    std::promise<void> editing;
    std::promise<void> go_on;
    auto edit = std::async(std::launch::async, [&] {
        return registry.edit_file_services([&](const MockServiceMap&, const MockServiceMap& file) {
            editing.set_value();
            go_on.get_future().wait();
            auto next = file;
            next.emplace("other", service("/y"));
            return std::optional<MockServiceMap>(std::move(next));
        });
    });
    editing.get_future().wait();
    // The reads run on a thread of their own, so blocked readers show up as a timeout below and do
    // not hang the test.
    auto reads = std::async(std::launch::async, [&] {
        const auto found = registry.find("pub");
        return std::pair{found && found->second.is_public, registry.names()};
    });
    const bool read_meanwhile = reads.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before the first `ASSERT`: a failed one returns at once, and the destructor of the
    // `std::async` future would then wait for an edit that nobody releases.
    go_on.set_value();
    ASSERT_TRUE(edit.get());
    ASSERT_TRUE(read_meanwhile) << "the readers waited for the edit";
    const auto [is_public, names] = reads.get();
    EXPECT_TRUE(is_public);
    // The reads finished before the edit was released, so they saw the old map without `other`;
    // the next check sees it installed.
    EXPECT_EQ(names, std::vector<std::string>{"pub"});
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"other", "pub"}));
}

// Without a directory, loading and saving both report success. The names stay empty even after the
// save, because `save_file` does not install what it is given.
TEST(MockRegistry, NoDataDirectoryLoadsAndSavesNothing) {
    MockServices registry;
    EXPECT_TRUE(registry.load_file());
    EXPECT_TRUE(registry.save_file({{"a", service("/a")}}));
    EXPECT_FALSE(registry.current_data_dir());
    EXPECT_TRUE(registry.names().empty());
}

TEST(MockRegistry, FlowShadowsFileAndListIsSortedByName) {
    MockServices registry;
    registry.install(MockOrigin::file, {{"b", service("/b")}, {"a", service("/file-a")}});
    registry.install(MockOrigin::flow, {{"c", service("/c")}, {"a", service("/flow-a")}});
    auto a = registry.find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, MockOrigin::flow);
    EXPECT_EQ(a->second.endpoints[0].path, "/flow-a");
    const auto list = registry.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[0].origin, MockOrigin::flow);
    EXPECT_EQ(list[1].name, "b");
    EXPECT_EQ(list[1].origin, MockOrigin::file);
    EXPECT_EQ(list[2].name, "c");
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(registry.find("d"));

    // Emptying the flow map uncovers the file's `a`, which was hidden but never removed.
    registry.install(MockOrigin::flow, {});
    EXPECT_EQ(registry.find("a")->first, MockOrigin::file);
}

TEST(MockRegistry, CountersKeptByAnIdenticalInstallAndDroppedByAChangedOne) {
    MockServices registry;
    auto x = service("/x");
    // A second endpoint gives the service two positions, whose counters are kept apart.
    x.endpoints.push_back(x.endpoints[0]);
    registry.install(MockOrigin::flow, {{"x", x}, {"y", service("/y")}});
    registry.next_call("x", 0);
    registry.next_call("x", 1);
    registry.next_call("y", 0);
    registry.next_call("gone", 0);  // a name in neither map stays

    // The services are equal in content but partly built anew, so this passes only if definitions
    // are compared by value.
    registry.install(MockOrigin::flow, {{"x", x}, {"y", service("/y")}});
    EXPECT_EQ(registry.call_count("x", 0), 1u);
    EXPECT_EQ(registry.call_count("x", 1), 1u);

    auto changed = x;
    // Only the second endpoint changes, yet the counter at position 0 must go as well, while `y`
    // keeps its own.
    changed.endpoints[1].response->status = 201;
    registry.install(MockOrigin::flow, {{"x", changed}, {"y", service("/y")}});
    EXPECT_EQ(registry.call_count("x", 0), 0u);
    EXPECT_EQ(registry.call_count("x", 1), 0u);
    EXPECT_EQ(registry.call_count("y", 0), 1u);
    EXPECT_EQ(registry.call_count("gone", 0), 1u);

    // 1 and 1.0 in a body are different definitions.
    auto int_body = service("/y");
    int_body.endpoints[0].response->body = json(1);
    auto float_body = int_body;
    // nlohmann's own `==` holds 1 and 1.0 equal, so a comparison built on it would keep the
    // counter here.
    float_body.endpoints[0].response->body = json(1.0);
    registry.install(MockOrigin::flow, {{"x", changed}, {"y", int_body}});
    registry.next_call("y", 0);
    registry.install(MockOrigin::flow, {{"x", changed}, {"y", float_body}});
    EXPECT_EQ(registry.call_count("y", 0), 0u);

    // Removing a service drops its counters; so does a file change while the flow answers.
    registry.next_call("y", 0);
    registry.install(MockOrigin::file, {{"y", service("/file")}});
    EXPECT_EQ(registry.call_count("y", 0), 0u);
    registry.next_call("x", 0);
    registry.install(MockOrigin::flow, {});
    EXPECT_EQ(registry.call_count("x", 0), 0u);
}

TEST(MockRegistry, OneSharedRegistry) { EXPECT_EQ(&mock_services(), &mock_services()); }

}  // namespace
}  // namespace kelm::mock
