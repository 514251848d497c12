/*
 * Drives load_or_seed_flow through a DeployBench and checks what a start leaves behind: log lines,
 * the published live flow, installed route keys, recorded versions and files on disk. A test that
 * reads the log sets up flow.json, the recorded versions or the services around its LogCapture and
 * loads last, so the captured lines belong to that load. Version hashes are taken over normalised
 * documents with the same version_hash that fills the recorded metadata. Benches built with
 * std::nullopt have no version history, which keeps its lines out of tests about something else.
 * Log texts are compared whole, so rewording a loader message means changing it here too.
 */
#include "engine/deploy/flow_load.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/deploy/flow_file.hpp"
#include "engine/deploy/flow_install.hpp"
#include "release/versions/version_hash.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::deploy {
namespace {

using core::test_support::LogCapture;
using release::versions::Defs;
using release::versions::VersionKind;
using release::versions::VersionMeta;
using testing::DeployBench;
using testing::flow;

// Hashes are compared between this document and the one the loader runs, so it must be in normal
// form first. Normalising can add content: an empty document gains the flow "main".
model::FlowDoc normalized(std::string_view json) {
    auto doc = flow(json);
    doc.normalize();
    return doc;
}

// Records `number` with the document's hash over `defs`.
void record(DeployBench& bench, std::uint64_t number, const model::FlowDoc& doc, const Defs& defs = {}) {
    VersionMeta meta;
    meta.number = number;
    meta.deployed_at_ms = 1'700'000'000'000;
    meta.actor = "ann";
    // The hash covers document and definitions together, so recording the same document over other
    // definitions gives another hash. The definitions case further down depends on that.
    meta.hash = release::versions::version_hash(doc, defs);
    meta.nodes = doc.nodes.size();
    meta.edges = doc.edges.size();
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its
    // later checks.
    ASSERT_TRUE(bench.versions->record(meta, doc, defs).has_value());
}

// Keeps two outcomes apart: a history that cannot be read fails the test, while a number that was
// never recorded just gives nullopt. Callers can therefore use it to show that no version exists.
std::optional<VersionMeta> meta_of(DeployBench& bench, std::uint64_t number) {
    auto meta = bench.versions->meta(number);
    EXPECT_TRUE(meta.has_value());
    return meta ? *meta : std::nullopt;
}

// The lines of the load that speak of the version history.
std::vector<std::string> history_lines(const std::vector<std::string>& lines) {
    // The "flow ready" line names a version too but says nothing about the history, so it is left
    // out here and fetched by ready_line.
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.find("version") != std::string::npos && line.find("flow ready") == std::string::npos)
            out.push_back(line);
    return out;
}

// Empty when the load logged no such line, so the caller's comparison fails with a readable
// difference.
std::string ready_line(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.find("flow ready") != std::string::npos) return line;
    return "";
}

// Even with neither file nor seed the engine gets a live document and a recorded version 1, so
// later deploys have a baseline to follow.
TEST(FlowLoad, WithoutFlowJsonAnEmptyFlowIsSeededAsVersionOne) {
    DeployBench bench;
    // A service without a seed: nothing to seed from.
    bench.services.seed = nullptr;
    LogCapture log(testing::kPipelineLog);
    bench.load();
    // The full list is compared: an additional warning or a changed order fails the test as well.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: nothing to seed from the config: the flow starts empty",
                               "info: flow ready: 0 source pipeline(s) installed (version 1, seeded from config)",
                           }));
    const auto live = bench.engine->flow_state().live();
    EXPECT_EQ(live->version, 1u);
    EXPECT_TRUE(live->seeded);
    ASSERT_NE(live->flow, nullptr);
    EXPECT_EQ(live->flow->flows.size(), 1u);  // normalised: the flow "main"
    const auto baseline = meta_of(bench, 1);
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->message, "seeded from the config");
    EXPECT_EQ(baseline->kind, VersionKind::baseline);
    EXPECT_EQ(baseline->actor, "system");
    // The seed is not written; the first deploy writes flow.json.
    EXPECT_FALSE(std::filesystem::exists(bench.flow_json()));
    // The path is set although no file exists there yet.
    EXPECT_EQ(bench.engine->flow_state().flow_path(), bench.flow_json());
}

// Loads the same bench twice. Since the first load writes no flow.json, the second one seeds again
// and must still report version 1, not 2.
TEST(FlowLoad, WithoutFlowJsonTheConfiguredRoutesAreSeededAndNotWritten) {
    DeployBench bench;
    // One route with two sinks: the source matching "*" and the two sinks make the three nodes
    // expected below, with the source first.
    bench.transform.default_route = RouteConfig{.sinks = std::vector<std::string>{"hub", "push"}};
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_EQ(ready_line(log.lines()),
                  "info: flow ready: 1 source pipeline(s) installed (version 1, seeded from config)");
        const auto live = bench.engine->flow_state().live();
        ASSERT_NE(live->flow, nullptr);
        EXPECT_TRUE(live->seeded);
        ASSERT_EQ(live->flow->nodes.size(), 3u);
        EXPECT_EQ(live->flow->nodes[0].extra.at("match"), "*");
        EXPECT_FALSE(std::filesystem::exists(bench.flow_json()));
    }
}

TEST(FlowLoad, AReadableFileIsLoadedWithItsVersion) {
    const auto doc = normalized(testing::one_route("a", "f"));
    struct Case {
        std::string_view name;
        std::string text;
        // Whether the history already holds the version before the load. When false, the load has
        // to record it itself.
        bool record_first;
        std::uint64_t version;
        std::vector<std::string> history;
    };
    // Only the first case has a recorded version to compare with. In the other two the history is
    // empty, and recording the baseline must succeed without a log line of its own.
    const Case cases[] = {
        {"versioned and recorded with the same hash", flow_file_text(7, doc), true, 7, {}},
        {"version 0 reads as 1, recorded as the baseline", flow_file_text(0, doc), false, 1, {}},
        {"a bare document is version 1", doc.to_pretty_json(), false, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployBench bench;
        testing::write_text(bench.flow_json(), c.text);
        if (c.record_first) record(bench, c.version, doc);
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_EQ(history_lines(log.lines()), c.history);
        EXPECT_EQ(ready_line(log.lines()),
                  fmt::format("info: flow ready: 1 source pipeline(s) installed (version {})", c.version));
        EXPECT_EQ(bench.live_version(), c.version);
        EXPECT_FALSE(bench.engine->flow_state().live()->seeded);
        EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
        const auto meta = meta_of(bench, c.version);
        ASSERT_TRUE(meta.has_value());
        // Also holds for the case recorded beforehand, where `record` hashed over empty Defs. The
        // definitions collected from the test process must therefore hash like empty ones; a test
        // that leaves a definition registered would break this.
        EXPECT_EQ(meta->hash, release::versions::version_hash(doc, collect_version_definitions()));
        // `record` sets no message, so this text shows that the load wrote the entry.
        if (!c.record_first) EXPECT_EQ(meta->message, "live when version history started");
    }
}

TEST(FlowLoad, AnUnreadableFileIsKeptAsBadAndTheFlowSeeded) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"invalid JSON names line and column", "{\n  \"version\": 3,\n  \"flow\": {\n    \"nodes\": [\n",
         "EOF while parsing a list at line 5 column 0"},
        {"a `flow` member without `version`", R"({"flow":{"nodes":[]}})", "missing field `version`"},
        {"a bare document of the wrong shape", R"({"nodes":{}})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployBench bench;
        testing::write_text(bench.flow_json(), c.text);
        LogCapture log(testing::kPipelineLog);
        bench.load();
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], fmt::format("error: {} is unreadable ({}); seeding from config instead. The file is kept "
                                        "as flow.json.bad",
                                        bench.flow_json().string(), c.error));
        EXPECT_EQ(testing::file_text(bench.data_dir() / "flow.json.bad"), c.text);
        // The original stays in place with its bytes unchanged, so flow.json.bad is a copy and not
        // a rename.
        EXPECT_EQ(testing::file_text(bench.flow_json()), c.text);
        EXPECT_TRUE(bench.engine->flow_state().live()->seeded);
        // The seed starts at 1; the 3 in the first case's broken text is not picked up.
        EXPECT_EQ(bench.live_version(), 1u);
    }
}

// When the flow is seeded, the configured routes are what it is built from, so calling them
// ignored would be wrong. The message belongs to the loaded case only.
TEST(FlowLoad, ConfiguredRoutesAreNamedIgnoredOnlyWhenAFileWasLoaded) {
    constexpr std::string_view kIgnored =
        "info: flow.json is authoritative: the `transform` routes in the config are ignored";
    for (bool file : {true, false}) {
        SCOPED_TRACE(file ? "loaded" : "seeded");
        DeployBench bench(std::nullopt);
        bench.transform.sources.push_back(SourceRouteConfig{.key = "line1:*"});
        if (file) testing::write_text(bench.flow_json(), flow_file_text(2, normalized(testing::one_route("a", "f"))));
        LogCapture log(testing::kPipelineLog);
        bench.load();
        const auto lines = log.lines();
        // Counts exact matches, so the message must appear once and not once for each configured
        // route.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kIgnored), file ? 1 : 0);
    }
}

TEST(FlowLoad, TheRunningDocumentIsComparedWithTheRecordedVersion) {
    const auto doc = normalized(testing::one_route("a", "f"));
    // Keeps the route key "a:*" but changes the content, so the hash is what reveals the edit.
    const auto edited = normalized(testing::one_route("a", "g"));
    // Definitions holding an event type that the test process does not have. Recording over them
    // makes the definitions differ while the document stays the same.
    Defs with_event;
    with_event.catalogue.push_back(release::EventType{"plant.stop", "", "", nlohmann::json::object()});

    // Edited by hand after version 12 was recorded.
    {
        DeployBench bench;
        record(bench, 12, doc);
        testing::write_text(bench.flow_json(), flow_file_text(12, edited));
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_EQ(
            history_lines(log.lines()),
            std::vector<std::string>{"warning: the live flow differs from the recorded version 12 (edited outside "
                                     "the API?); the next deploy is recorded as version 13"});
    }
    // Only a definition changed since version 12.
    {
        DeployBench bench;
        // Same document, other definitions: the load must report this as info about definitions,
        // not as an edited flow.
        record(bench, 12, doc, with_event);
        testing::write_text(bench.flow_json(), flow_file_text(12, doc));
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_EQ(history_lines(log.lines()),
                  std::vector<std::string>{"info: app, event-type or lookup definitions changed since version 12; the "
                                           "next deploy records them"});
    }
    // A restored older file: the next deploy goes above every recorded one.
    {
        DeployBench bench;
        record(bench, 3, doc);
        // The file says 3 but the highest recorded version is 9, so the next deploy is announced
        // as 9 + 1 = 10. Counting from the file would give 4, a number below one already recorded.
        record(bench, 9, doc);
        testing::write_text(bench.flow_json(), flow_file_text(3, edited));
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_EQ(history_lines(log.lines()),
                  std::vector<std::string>{"warning: the live flow differs from the recorded version 3 (edited outside "
                                           "the API?); the next deploy is recorded as version 10"});
    }
    // Without release management nothing is compared or recorded.
    {
        DeployBench bench(std::nullopt);
        testing::write_text(bench.flow_json(), flow_file_text(12, edited));
        LogCapture log(testing::kPipelineLog);
        bench.load();
        EXPECT_TRUE(history_lines(log.lines()).empty());
        EXPECT_EQ(bench.live_version(), 12u);
    }
}

// Route a (sa, fa, ka) is sound, while route b reaches `q`, which lacks its query.
TEST(FlowLoad, EachIssueIsLoggedAndTheRoutesThatCompiledRun) {
    DeployBench bench(std::nullopt);
    testing::write_text(bench.flow_json(), flow_file_text(4, flow(R"({"nodes":[
        {"id":"sa","type":"source","match":"a:*"},{"id":"fa","type":"filter","when":"x"},{"id":"ka","type":"sink","sink":"push"},
        {"id":"sb","type":"source","match":"b:*"},{"id":"q","type":"sql"}],
      "edges":[{"id":"e1","from":"sa","to":"fa"},{"id":"e2","from":"fa","to":"ka"},{"id":"e3","from":"sb","to":"q"}]})")));
    LogCapture log(testing::kPipelineLog);
    bench.load();
    // One error for two routes: route b is skipped because of its failed node and adds no second
    // message of its own.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "error: flow: node 'q': invalid sql node: missing field `query`",
                               "info: flow ready: 1 source pipeline(s) installed (version 4)",
                           }));
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
}

TEST(FlowLoad, AnotherLoadKeepsTheFirstFlowPathAndReplacesTheTables) {
    DeployBench bench(std::nullopt);
    testing::write_text(bench.flow_json(), flow_file_text(2, normalized(testing::one_route("a", "f"))));
    bench.load();
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});

    // This directory holds no flow.json. Had the second load followed it, the flow would have been
    // seeded as version 1; version 5 and route b show that the file at the first path was read
    // again.
    testing::TempDir elsewhere;
    testing::write_text(bench.flow_json(), flow_file_text(5, normalized(testing::one_route("b", "f"))));
    // Calls the loader directly, because the data directory must differ from the bench's own.
    bench.runtime.run(load_or_seed_flow(*bench.engine, bench.services, bench.transform, elsewhere.path()));
    EXPECT_EQ(bench.engine->flow_state().flow_path(), bench.flow_json());
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"b:*"});
    EXPECT_EQ(bench.live_version(), 5u);
}

// A seed that substituted a secret into a setting: the baseline would keep
// the secret in versions.db in the clear, so it is not recorded.
TEST(FlowLoad, ASeedHoldingASecretValueRecordsNoBaseline) {
    const std::string secret = "pw-Zq81-never-stored";
    // The registry is shared by the process, so the value must be taken out again at the end. The
    // checks in between are EXPECTs: a failing ASSERT would return early and leave it registered
    // for later tests.
    secrets::register_secret_value(secret);
    struct Case {
        std::string_view name;
        std::string setting;
        bool recorded;
        std::vector<std::string> warnings;
    };
    // The last case puts the secret behind "Bearer ", in an array inside an object. It must be
    // found as part of a longer string at any depth, and the warning names the top-level setting,
    // `headers`, not the inner path.
    const Case cases[] = {
        {"a plain seed is recorded", R"("url":"http://erp.local")", true, {}},
        {"a secret in a setting",
         R"("url":"http://erp.local","password":")" + secret + "\"",
         false,
         {"warning: baseline version not recorded: the seeded flow holds a secret value in node 'k' setting "
          "`password`"}},
        {"a secret deep inside a setting",
         R"("headers":{"Authorization":["Basic x", "Bearer )" + secret + "\"]}",
         false,
         {"warning: baseline version not recorded: the seeded flow holds a secret value in node 'k' setting "
          "`headers`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployBench bench;
        const auto seeded = flow(R"({"nodes":[{"id":"k","type":"sink","sink":"push",)" + c.setting + "}]}");
        // Holds `seeded` and `bench` by reference, so it may only be called within this iteration.
        bench.services.seed = [&](const TransformConfig&, const std::filesystem::path& dir,
                                  const check::OpenOutputs&) -> std::optional<FlowSeed> {
            EXPECT_EQ(dir, bench.data_dir());
            return FlowSeed{seeded, {}};
        };
        LogCapture log(testing::kPipelineLog);
        bench.load();
        // Info lines are expected in each case and are dropped here; only the warnings differ.
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.starts_with("warning:")) warnings.push_back(line);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(meta_of(bench, 1).has_value(), c.recorded);
        // Refusing the baseline affects the history alone: the seeded flow still goes live as
        // version 1.
        EXPECT_EQ(bench.live_version(), 1u);
    }
    secrets::unregister_secret_value(secret);
}

}  // namespace
}  // namespace kelm::pipeline::deploy
