/*
 * Drives deploy_flow through DeployBench and checks that the answer, the live version, the
 * recorded rows, flow.json and the installed routes still agree after a success, a refusal, a
 * failure or a cancellation. Every test loads before it deploys: on an empty data directory the
 * load makes version 1 live, so the first deploy becomes 2. State passes from step to step through
 * the engine's flow state and the files, so the order of deploys within a test fixes the numbers
 * it expects. Log lines are compared as whole lists, so a capture opens after the set-up whose
 * lines it must not hold.
 */
#include "engine/deploy/flow_deploy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/deploy/flow_file.hpp"
#include "engine/deploy/flow_install.hpp"
#include "release/versions/definition_stores.hpp"
#include "release/versions/version_hash.hpp"

namespace kelm::pipeline::deploy {
namespace {

using core::test_support::LogCapture;
using release::versions::VersionMeta;
using testing::DeployBench;
using testing::flow;
using testing::one_route;

using Kind = DeployError::Kind;
namespace asio = boost::asio;

// Answers 0 for a refused deploy, a number no deploy gets since numbering starts above the live
// version, so the caller's comparison fails too. The message is empty for kinds that set none,
// such as a conflict.
std::uint64_t deployed(const DeployResult& result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? result->version : 0;
}

ReleaseSettings keeping(std::uint64_t keep) {
    ReleaseSettings settings;
    settings.versions.keep = keep;
    return settings;
}

// Settings under which the release manager reports `name` as its protected environment;
// deploy_flow copies that name into the error.
ReleaseSettings protected_as(std::string name) {
    ReleaseSettings settings;
    settings.environment = release::EnvironmentConfig{std::move(name), std::nullopt, true};
    return settings;
}

TEST(FlowDeploy, IfVersionIsComparedWithTheLiveVersion) {
    DeployBench bench;
    bench.load();
    ASSERT_EQ(bench.live_version(), 1u);

    // Based on version 1 while 1 is live, so it passes and becomes 2.
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "f"), 1)), 2u);
    // The same base is now stale: 1 against a live 2. The check comes before anything is recorded,
    // so the refusal uses up no number and the next deploy gets 3, not 4.
    const auto stale = bench.deploy(one_route("b", "f"), 1);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind, Kind::conflict);
    EXPECT_EQ(stale.error().live_version, 2u);
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
    // Without `if_version` there is no conflict.
    EXPECT_EQ(deployed(bench.deploy(one_route("b", "f"))), 3u);

    auto file = read_flow_file(testing::file_text(bench.flow_json()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->version, 3u);
    EXPECT_EQ(file->flow.nodes.front().id, "src_b");
    // Row 1 comes from the load; the conflicting deploy left none.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{1, 2, 3}));
    const auto meta = bench.versions->meta(3);
    ASSERT_TRUE(meta.has_value() && meta->has_value());
    EXPECT_EQ((*meta)->actor, "ann");
    EXPECT_EQ((*meta)->kind, VersionKind::deploy);
    // one_route makes a source, a filter and a sink, joined by two edges.
    EXPECT_EQ((*meta)->nodes, 3u);
    EXPECT_EQ((*meta)->edges, 2u);
    // Recomputed from the flow read back from disk: the row and the file were made from the same
    // normalized document, so the hashes must match.
    EXPECT_EQ((*meta)->hash, release::versions::version_hash(file->flow, collect_version_definitions()));
}

TEST(FlowDeploy, AProtectedEnvironmentRefusesDeployAndImportButNotRollback) {
    DeployBench bench(protected_as("prod"));
    bench.load();
    // Refused before the lock is waited for: a deploy holding it does not
    // delay the refusal.
    auto held = bench.runtime.run(bench.engine->flow_state().deploy_lock().acquire());
    // The permit is held by this test, so a check placed after the acquire would leave these calls
    // waiting for good.
    for (auto kind : {VersionKind::deploy, VersionKind::import_}) {
        const auto refused = bench.deploy(one_route("a", "f"), std::nullopt, kind);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, Kind::protected_env);
        EXPECT_EQ(refused.error().environment, "prod");
    }
    // Rollbacks and promotions do wait for the lock, so it has to be free before the next two
    // deploys.
    held.reset();
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "f"), std::nullopt, VersionKind::rollback)), 2u);
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "g"), std::nullopt, VersionKind::promotion)), 3u);
}

TEST(FlowDeploy, ADocumentWithAnIssueChangesNothing) {
    DeployBench bench;
    bench.load();
    ASSERT_EQ(deployed(bench.deploy(one_route("a", "f"))), 2u);
    // The whole text is kept, so a rewrite that changed no more than the version number would show
    // as well.
    const std::string before = testing::file_text(bench.flow_json());

    // The sql node lacks its query, which is an issue. The preparation finds warnings too, and the
    // error must carry both lists.
    const auto refused = bench.deploy(R"({"nodes":[{"id":"s","type":"source","match":"b:*"},{"id":"q","type":"sql"}],
        "edges":[{"id":"e","from":"s","to":"q"}]})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::invalid);
    ASSERT_EQ(refused.error().issues.size(), 1u);
    EXPECT_EQ(refused.error().issues[0].message, "invalid sql node: missing field `query`");
    ASSERT_FALSE(refused.error().warnings.empty());
    EXPECT_EQ(testing::file_text(bench.flow_json()), before);
    // Preparation runs before numbering and recording, so a refused document leaves no row behind.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
    EXPECT_EQ(bench.live_version(), 2u);
}

TEST(FlowDeploy, WarningsAloneDoNotStopADeploy) {
    DeployBench bench;
    bench.load();
    // A source with nothing behind it is odd but valid: one warning and no issue, so it goes live
    // and the warning travels in the outcome.
    const auto result = bench.deploy(R"({"nodes":[{"id":"s","type":"source","match":"a:*"}],"edges":[]})");
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->warnings.size(), 1u);
    EXPECT_EQ(result->warnings[0].message, "pipeline has no sink node — events are consumed but not persisted");
}

TEST(FlowDeploy, EachDeployWritesOneLogLine) {
    DeployBench bench;
    bench.load();
    // Opened after the load, whose own "flow ready" line would otherwise be in the list.
    LogCapture log(testing::kPipelineLog);
    ASSERT_TRUE(bench.deploy(R"({"nodes":[{"id":"s","type":"source","match":"a:*"}],"edges":[]})").has_value());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "info: flow deployed by ann: version 2 is live (1 source pipeline(s), 1 warning(s))"});
}

TEST(FlowDeploy, AFlowJsonThatCannotBeWrittenLeavesEverythingAsItWas) {
    DeployBench bench;
    bench.load();
    ASSERT_EQ(deployed(bench.deploy(one_route("a", "f"))), 2u);
    const std::string before = testing::file_text(bench.flow_json());

    // Declared after the bench, so a failed ASSERT that returns early makes the directory writable
    // again before the bench goes.
    testing::ReadOnlyDir read_only(bench.data_dir());
    if (!read_only.ok()) GTEST_SKIP() << "the data directory cannot be made read-only here";
    const auto failed = bench.deploy(one_route("b", "f"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, Kind::failed);
    EXPECT_TRUE(failed.error().message.starts_with("could not write flow.json: ")) << failed.error().message;
    // versions.db sits in a directory of its own and stays writable, so row 3 is recorded first
    // and has to be removed again when the file cannot be written.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(testing::file_text(bench.flow_json()), before);
    // Routes are installed after the write, so the old pipeline was not touched and needs no
    // restoring.
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
    EXPECT_EQ(bench.live_version(), 2u);

    read_only.release();
    // Number 3 is free again because the failed deploy took its row back.
    EXPECT_EQ(deployed(bench.deploy(one_route("b", "f"))), 3u);
}

TEST(FlowDeploy, PruningKeepsTheNewestVersionsAndTheLiveOne) {
    DeployBench bench(keeping(3));
    const auto doc = flow(one_route("a", "f"));
    // Fills the history directly, without deploys, so that no pruning happens before the deploy
    // under test.
    for (std::uint64_t n = 1; n <= 5; ++n) {
        VersionMeta meta;
        meta.number = n;
        meta.actor = "ann";
        meta.hash = std::string(64, 'a');
        ASSERT_TRUE(bench.versions->record(meta, doc, {}).has_value());
    }
    // Must precede the load: the number in the file makes 5 the live version, and the next deploy
    // becomes 6.
    testing::write_text(bench.flow_json(), flow_file_text(5, doc));
    bench.load();
    LogCapture log(testing::kPipelineLog);
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "g"))), 6u);
    // Six rows with a keep of 3 leave 4, 5 and 6, so versions 1, 2 and 3 are the three the log
    // line counts.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{4, 5, 6}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "info: flow deployed by ann: version 6 is live (1 source pipeline(s), 0 warning(s))",
                  "info: version history: pruned 3 version(s) beyond versions.keep = 3"}));
    // Nothing beyond the count: nothing pruned, nothing logged.
    LogCapture quiet(testing::kPipelineLog);
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "h"))), 7u);
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{5, 6, 7}));
}

// flow.json put back by hand, or lost: the live number falls behind the
// history, and the next deploy still records above every recorded version.
TEST(FlowDeploy, ARestoredOrMissingFlowJsonNeverOverwritesHistory) {
    DeployBench bench;
    bench.load();
    ASSERT_EQ(deployed(bench.deploy(one_route("a", "f"))), 2u);
    const std::string second = testing::file_text(bench.flow_json());
    ASSERT_EQ(deployed(bench.deploy(one_route("b", "f"))), 3u);
    ASSERT_EQ(deployed(bench.deploy(one_route("c", "f"))), 4u);

    // Puts the file of version 2 back while the history already reaches 4.
    testing::write_text(bench.flow_json(), second);
    // The new engine shares the release manager and its history but has no flow of its own until
    // the load reads the file.
    bench.restart();
    bench.load();
    EXPECT_EQ(bench.live_version(), 2u);
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
    // `if_version` is held against the live 2, so it passes, while the number is taken above the
    // highest recorded one: 4 + 1 = 5.
    EXPECT_EQ(deployed(bench.deploy(one_route("d", "f"), 2)), 5u);

    std::filesystem::remove(bench.flow_json());
    bench.restart();
    bench.load();
    // Without a file the load starts at 1 again. The history reaches 5, so the next deploy is 6
    // and not 2.
    EXPECT_EQ(bench.live_version(), 1u);
    EXPECT_EQ(deployed(bench.deploy(one_route("e", "f"))), 6u);
    // Six rows for six numbers: the loads after the restarts added none and replaced none.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(read_flow_file(testing::file_text(bench.flow_json()))->version, 6u);
}

TEST(FlowDeploy, ARestartLoadsTheDeployedVersionWithItsHash) {
    DeployBench bench;
    bench.load();
    ASSERT_EQ(deployed(bench.deploy(one_route("a", "f"))), 2u);
    const auto recorded = bench.versions->meta(2);
    ASSERT_TRUE(recorded.has_value() && recorded->has_value());

    bench.restart();
    // Opened between restart and load, so it holds what the load writes and nothing from the
    // deploy before it.
    LogCapture log(testing::kPipelineLog);
    bench.load();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: flow ready: 1 source pipeline(s) installed (version 2)"});
    const auto live = bench.engine->flow_state().live();
    EXPECT_EQ(live->version, 2u);
    // The flow came from flow.json, not from the seed.
    EXPECT_FALSE(live->seeded);
    // Hashing the loaded flow gives the recorded value, so writing and reading flow.json lost
    // nothing that the hash covers.
    EXPECT_EQ(release::versions::version_hash(*live->flow, collect_version_definitions()), (*recorded)->hash);
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});
}

TEST(FlowDeploy, WithoutReleaseManagementNothingIsRecorded) {
    // No settings means no release manager and no version store. The number then falls back to the
    // live version plus one, here 4 + 1 = 5.
    DeployBench bench(std::nullopt);
    testing::write_text(bench.flow_json(), flow_file_text(4, flow(one_route("a", "f"))));
    bench.load();
    EXPECT_EQ(deployed(bench.deploy(one_route("b", "f"))), 5u);
    EXPECT_EQ(read_flow_file(testing::file_text(bench.flow_json()))->version, 5u);
    // recorded() reads through this pointer, so it cannot be used in this test.
    EXPECT_EQ(bench.versions, nullptr);
}

TEST(FlowDeploy, DeploysStartedTogetherRunOneAfterTheOther) {
    DeployBench bench;
    bench.load();
    auto run = [&](std::string source) {
        DeployRequest request;
        request.flow = flow(one_route(source, "f"));
        request.actor = "ann";
        // start() hands back a future without waiting, so the second deploy is begun while the
        // first may still be running.
        return bench.runtime.start(deploy_flow(*bench.engine, bench.services, std::move(request)));
    };
    auto first = run("a");
    auto second = run("b");
    std::vector<std::uint64_t> numbers{deployed(first.get()), deployed(second.get())};
    // Which of the two gets the lock first is not fixed, so the numbers are compared sorted.
    // Without the lock both could start from live version 1 and arrive at the same number.
    std::ranges::sort(numbers);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(bench.live_version(), 3u);
}

TEST(FlowDeploy, ADeployCancelledWhileWaitingForTheLockChangesNothing) {
    DeployBench bench;
    bench.load();
    // Keeps the deploy at its wait for the lock, the one place this test wants to cancel.
    auto held = bench.runtime.run(bench.engine->flow_state().deploy_lock().acquire());
    // A cancellation signal is not thread-safe: it must be emitted where the coroutine runs, so
    // both share this strand.
    auto strand = asio::make_strand(bench.runtime.executor());
    asio::cancellation_signal cancel;
    DeployRequest request;
    request.flow = flow(one_route("a", "f"));
    request.actor = "ann";
    auto result = asio::co_spawn(strand, deploy_flow(*bench.engine, bench.services, std::move(request)),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Cancelled until the cancellation reaches the wait (a signal emitted
    // before the wait begins has nothing to cancel yet).
    for (int i = 0; i < 500 && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
        // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
        // default.
        asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto cancelled = result.get();
    ASSERT_FALSE(cancelled.has_value());
    // A cancelled wait has no kind of its own; it keeps DeployError's default, so callers tell it
    // from other failures by the message.
    EXPECT_EQ(cancelled.error().kind, Kind::failed);
    EXPECT_EQ(cancelled.error().message, "deploy cancelled while waiting for another deploy to finish");
    EXPECT_EQ(bench.live_version(), 1u);
    EXPECT_EQ(bench.recorded(), std::vector<std::uint64_t>{1});
    // The cancelled deploy left the queue for the lock intact: once this permit goes, the next
    // deploy gets through and takes number 2.
    held.reset();
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "f"))), 2u);
}

// Hands the deploy's caller a cancellation while the deploy records its
// version (the apps document is read there), as an MCP client that leaves
// then does.
class CancellingApps final : public release::versions::AppsDocumentStore {
public:
    // Keeps a reference to the signal, which must outlive this store.
    CancellingApps(asio::strand<asio::any_io_executor> strand, asio::cancellation_signal& cancel)
        : strand_(std::move(strand)), cancel_(cancel) {}
    // Called on the blocking pool while the deploy coroutine is suspended. That leaves the strand
    // free to run the posted emit; called on the strand itself, the wait below would block the
    // very thread it waits for.
    nlohmann::json document() const override {
        // exchange() answers the previous value, so the first call alone emits and later reads
        // return at once.
        if (!fired_.exchange(true)) {
            std::promise<void> emitted;
            asio::post(strand_, [&] {
                cancel_.emit(asio::cancellation_type::terminal);
                emitted.set_value();
            });
            // Holds the read until the cancellation is out, so it falls inside the recording and
            // not after it. It also keeps `emitted`, captured by reference, alive until
            // set_value() has run.
            emitted.get_future().wait();
        }
        return nlohmann::json::array();
    }
    Result<std::optional<Replaced>> replace(const nlohmann::json& document,
                                            const std::optional<nlohmann::json>&) override {
        return Replaced{nlohmann::json::array(), document};
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal& cancel_;
    // Mutable because document() is const, atomic because pool threads may read the document at
    // the same time.
    mutable std::atomic<bool> fired_{false};
};

TEST(FlowDeploy, ADeployWhoseCallerLeavesAfterItBeganChangingThingsRunsToItsEnd) {
    DeployBench bench;
    bench.load();
    auto strand = asio::make_strand(bench.runtime.executor());
    asio::cancellation_signal cancel;
    // The apps store is set through a free function and not on the bench, so the former one is
    // kept to be put back.
    const auto before = release::versions::apps_definitions();
    // Set after the load, so that the single emit is not spent on a read made by the load.
    release::versions::set_apps_definitions(std::make_shared<CancellingApps>(strand, cancel));
    DeployRequest request;
    request.flow = flow(one_route("a", "f"));
    request.actor = "ann";
    auto result = asio::co_spawn(strand, deploy_flow(*bench.engine, bench.services, std::move(request)),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Put back as soon as the deploy has ended: CancellingApps refers to this test's signal and
    // strand.
    release::versions::set_apps_definitions(before);
    // Starts as a failure, so that if get() throws, the check of the version below fails as well.
    DeployResult outcome = std::unexpected(DeployError{});
    // A cancellation that got through would make a co_await in the deploy throw, and the future
    // would rethrow it here.
    try {
        outcome = result.get();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the deploy was cut short: " << e.what();
    }
    EXPECT_EQ(deployed(outcome), 2u);
    // Row, live version and file must all say 2: a deploy cut off after its recording would leave
    // the row without the other two.
    EXPECT_EQ(bench.recorded(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(bench.live_version(), 2u);
    const auto file = read_flow_file(testing::file_text(bench.flow_json()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->version, 2u);
}

TEST(FlowDeploy, ADeployInstallsWebhooksAnnouncesItsVersionAndSetsLegacyFilesAside) {
    DeployBench bench;
    const auto legacy = bench.data_dir() / "pipelines.runtime.json";
    testing::write_text(legacy, "{}");
    // The seed is used because the data directory has no flow.json. It names one file that exists
    // and one that does not, to take both branches of the setting aside.
    bench.services.seed = [&](const TransformConfig&, const std::filesystem::path&,
                              const check::OpenOutputs&) -> std::optional<FlowSeed> {
        return FlowSeed{model::FlowDoc{}, {legacy, bench.data_dir() / "gone.yaml"}};
    };
    // Resolves the `${HOOK_SECRET}` reference of the webhook's signature, whatever name is asked
    // for.
    bench.services.resolve_ref = [](std::string_view) -> std::optional<std::string> { return "hook-secret"; };
    bench.load();
    // Subscribed before the deploy, as the announcement is published during it.
    auto announced = bench.engine->flow_state().deploy_notifications().subscribe();

    LogCapture log(testing::kPipelineLog);
    ASSERT_EQ(deployed(bench.deploy(R"({"nodes":[{"id":"hook","type":"source","match":"webhook:orders",
        "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${HOOK_SECRET}"}}}],"edges":[]})")),
              2u);
    ASSERT_NE(bench.engine->flow_state().webhooks().find("orders"), nullptr);
    EXPECT_EQ(bench.engine->flow_state().webhooks().find("orders")->route.source_id, "hook");
    // Read without waiting: the version is published before deploy_flow returns.
    EXPECT_EQ(announced.try_recv(), core::Received<std::uint64_t>(2u));

    const auto gone = bench.data_dir() / "gone.yaml";
    // The order follows the steps: the live line first, then the legacy files in the seed's order.
    // A file that cannot be renamed gives a warning and does not fail the deploy, which is live by
    // then.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "info: flow deployed by ann: version 2 is live (1 source pipeline(s), 1 warning(s))",
                  fmt::format("info: legacy {} migrated into flow.json (kept as .migrated)", legacy.string()),
                  fmt::format("warning: could not set aside {}: No such file or directory", gone.string()),
              }));
    EXPECT_TRUE(std::filesystem::exists(legacy.string() + ".migrated"));

    // The first deploy took the list of pending files, so the missing one is not tried a second
    // time.
    LogCapture second(testing::kPipelineLog);
    EXPECT_EQ(deployed(bench.deploy(one_route("a", "f"))), 3u);
    // Only the deploy's own line: nothing is left to set aside.
    EXPECT_EQ(second.lines(), std::vector<std::string>{
                                  "info: flow deployed by ann: version 3 is live (1 source pipeline(s), 0 warning(s))"});
    // Installing replaces the set of webhooks, and the new flow has none, so the old endpoint
    // goes.
    EXPECT_EQ(bench.engine->flow_state().webhooks().find("orders"), nullptr);
}

// Records queued before a deploy's swap run through the new pipelines, and
// those name the new flow's mock services: the services are in place first.
TEST(FlowDeploy, AFlowsMockServicesAreInPlaceBeforeItsPipelines) {
    class RecordingMocks final : public MockServices {
    public:
        std::vector<std::string> registry_names() const override { return {}; }
        // Accepts whatever services the document names, so that the mocks raise no issue that
        // would refuse the deploy.
        std::expected<std::vector<std::string>, std::vector<std::string>> check_flow_mocks(
            const nlohmann::json& mocks) const override {
            std::vector<std::string> names;
            for (const auto& item : mocks.items()) names.push_back(item.key());
            return names;
        }
        void install_flow_mocks(const nlohmann::json* mocks) const override {
            // The hook is empty until the load is over, so the load's own installs are not
            // counted.
            if (on_install) on_install(mocks);
        }
        std::function<void(const nlohmann::json*)> on_install;
    };
    DeployBench bench;
    auto mocks = std::make_shared<RecordingMocks>();
    bench.services.mocks = mocks;
    bench.load();
    // For each install: the services it brings, and whether the new
    // pipeline was already serving.
    std::vector<std::pair<std::string, bool>> installs;
    // Runs inside the deploy, at the moment the services are handed over, which is when the
    // question whether the new node is already serving has to be asked.
    mocks->on_install = [&](const nlohmann::json* m) {
        installs.emplace_back(m ? m->dump() : "none", bench.engine->contains_node("b:*", "g"));
    };
    std::string doc = one_route("b", "g");
    // Position 1 is just behind the opening brace, so the document begins with "mocks" and goes on
    // with "nodes" and "edges".
    doc.insert(1, R"("mocks":{"erp":{}},)");
    EXPECT_EQ(deployed(bench.deploy(doc)), 2u);
    // One install, made while node `g` was not yet there. With pipelines swapped first, the flag
    // would be true.
    EXPECT_EQ(installs, (std::vector<std::pair<std::string, bool>>{{R"({"erp":{}})", false}}));
    EXPECT_TRUE(bench.engine->contains_node("b:*", "g"));
}

TEST(FlowDeploy, TheGitCommitFollowsARecordedDeployAndOnlyWarnsWhenItFails) {
    struct Case {
        std::string_view name;
        GitAutoCommit commit;
        std::vector<std::string> log;
        std::vector<std::string> warnings;
    };
    // Four answers of the commit step: a hash is logged, nothing to commit stays silent, and an
    // error or an exception becomes a warning of the same form, since deploy_flow turns the
    // exception's text into an error.
    const Case cases[] = {
        {"committed",
         [](std::uint64_t) -> Result<std::optional<std::string>> { return std::optional<std::string>("4f2a9c1"); },
         {"info: version 2 committed to git (4f2a9c1)"},
         {}},
        {"nothing to commit", [](std::uint64_t) -> Result<std::optional<std::string>> { return std::nullopt; }, {}, {}},
        {"failed",
         [](std::uint64_t) -> Result<std::optional<std::string>> { return fail("repository is locked"); },
         {},
         {"git auto-commit failed: repository is locked"}},
        {"its task failed",
         [](std::uint64_t) -> Result<std::optional<std::string>> { throw std::runtime_error("disk vanished"); },
         {},
         {"git auto-commit failed: disk vanished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseSettings settings;
        settings.git = release::GitConfig{true, "/repo"};
        // The case's function is the commit step itself, so no repository is needed at the
        // configured path.
        DeployBench bench(settings, c.commit);
        bench.load();
        LogCapture log(testing::kPipelineLog);
        // The commit line goes to a logger of its own, so it is captured apart from the deploy's
        // line.
        LogCapture release_log("kelm_loom::release::export");
        const auto result = bench.deploy(one_route("a", "f"));
        ASSERT_TRUE(result.has_value());
        // The same line in every case, with 0 warnings: it is written before the commit is tried,
        // so a failing commit shows in the outcome and not here.
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "info: flow deployed by ann: version 2 is live (1 source pipeline(s), 0 warning(s))"});
        EXPECT_EQ(release_log.lines(), c.log);
        std::vector<std::string> warnings;
        for (const auto& w : result->warnings) {
            // A commit failure concerns the whole flow, so its warning names no node.
            EXPECT_FALSE(w.node_id.has_value());
            warnings.push_back(w.message);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace kelm::pipeline::deploy
