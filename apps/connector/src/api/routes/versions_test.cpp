/*
 * Sends HTTP requests for versions, rollbacks, variables, the environment and the go-live gate
 * through the real router, with a real engine and on-disk stores behind it. SetUp makes the engine
 * bench, and a test then calls start() with its own settings, which joins release management to
 * the engine and builds the router over shared slots. History comes either from deploy(), which
 * runs the engine, or from record() and publish(), which write a stored version and a live flow
 * separately so that a test can make the two disagree. Replies come back through call() and are
 * checked together with the version store, the live flow, the variables and the audit log. The
 * event catalogue and the apps definitions are reached through global functions, so a test that
 * changes them has to undo the change before it ends.
 */
#include "api/routes/versions.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/event_catalogue_test_support.hpp"
#include "api/routes/routes.hpp"
#include "apps/store/apps_definitions.hpp"
#include "apps/store/apps_store_test_support.hpp"
#include "core/core_test_support.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/deploy/flow_install.hpp"
#include "engine/executor/release_manager.hpp"
#include "events/event_catalogue.hpp"
#include "flow/vars/vars_store.hpp"
#include "iam/store/audit_log.hpp"
#include "iam/store/store_test_support.hpp"
#include "packages/installed_subflows.hpp"
#include "packages/package_file_records.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using pipeline::deploy::testing::DeployBench;
using pipeline::deploy::testing::one_route;
using release::versions::VersionKind;
using release::versions::VersionMeta;
using testing::bearer;
using testing::make_request;

const std::filesystem::path& catalogue_dir() {
    return testing::event_catalogue_data_dir();
}
// The comma expression runs catalogue_dir() while globals are initialised, ahead of the first
// test, so the directory helper has run before a test asks for the event catalogue. The bool only
// gives that call a place to stand, and nothing reads it.
[[maybe_unused]] const bool catalogue_installed = (catalogue_dir(), true);

// The engine as the router sees it, with fields a test can fill one at a time. The accessors read
// the fields at every call, so a pointer replaced after the router was built counts from the next
// request on. A null field stands for a part that has not started and leads to a 503.
class Slots : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::ReleaseManager> release;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return services; }
    // The executor passed in is ignored: what the test put in `release` is returned, so an
    // installed executor without release management is a state that can be set up.
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return release;
    }
};

// A reply in two forms: `body` is the parsed JSON, and `text` keeps the raw bytes for replies that
// are plain text, such as a query string error.
struct Answer {
    int status = 0;
    json body;
    std::string text;
};

// A real engine whose release management keeps versions.db and vars.json in
// a directory of its own, behind the real router over identity stores.
class VersionRoutes : public iam::testing::StoresFixture {
protected:
    // The base comes first because the router is later built over its stores_. There is no router
    // and no release management yet: a test calls start(), or build_router() alone to see the
    // empty state.
    void SetUp() override {
        StoresFixture::SetUp();
        bench_ = std::make_unique<DeployBench>(std::nullopt);
    }
    // Reverse order of building: the router goes first since its handlers reach the bench's engine
    // and the identity stores, and the stores go last.
    void TearDown() override {
        router_.reset();
        bench_.reset();
        StoresFixture::TearDown();
    }

    // Starts release management with these settings and configured vars,
    // loads the (empty) flow and builds the router.
    void start(pipeline::ReleaseSettings settings = {}, release::vars::VarMap config_vars = {}) {
        // ASSERT_TRUE returns from the function it stands in, so it needs a void function; start()
        // therefore hands its results over through members.
        auto store = release::versions::VersionStore::open(release_dir_ / "versions.db");
        ASSERT_TRUE(store) << store.error().chain();
        versions_ = *store;
        // The configured variables lie under those of vars.json: where both name a variable the
        // file's value wins, and deleting that one uncovers the configured value again.
        vars_ = std::make_shared<release::vars::VarsStore>(release_dir_.path(), std::move(config_vars));
        // The manager shares versions_ and vars_ with the fixture, so what a test writes to them
        // directly is what the handlers read, and the other way round.
        slots_->release = std::make_shared<pipeline::ReleaseManager>(
            pipeline::ReleaseParts{std::move(settings), versions_, vars_, {}});
        // Loaded before release management joins, so the load records no
        // baseline and each test writes the history it needs.
        bench_->services.seed = nullptr;
        bench_->load();
        ASSERT_TRUE(bench_->engine->flow_state().set_release_manager(slots_->release));
        slots_->exec = bench_->engine;
        // A copy of the bench's services as they are now. A test that needs other services sets
        // them on the bench before start(), or puts a new object in the slot afterwards.
        slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_->services);
        build_router();
    }
    // Kept apart from start() so that a router can also be built over empty slots. The state holds
    // the shared slots_ object and not a copy, so slots filled later show through a router that
    // already exists.
    void build_router() {
        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        // Requests made with bearer() run under this token; the rollback test finds them recorded
        // with the actor `api-token`.
        security->iam->api_token = testing::kToken;
        security->iam->stores = stores_;
        RouterOptions options;
        options.security = security;
        options.state = std::make_shared<ApiStateData>();
        options.state->engine = slots_;
        // As in the service: the router's blocking handlers share the pool
        // the deploys run their blocking steps on.
        if (share_pool_) {
            // post() queues the work and never runs it inline, so a blocking handler really
            // occupies one of the pool's threads while it runs.
            options.blocking = [pool = bench_->services.blocking](std::function<void()> work) {
                boost::asio::post(pool, std::move(work));
            };
        }
        router_ = routes::build_router(std::move(options));
    }

    // Runs one request to its end on the calling thread; the concurrent tests call it from several
    // threads at once. The content type is sent only with a body, so a call without one tests how
    // a route treats a request that has none.
    Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
        std::vector<http::Header> headers = {bearer()};
        if (body) headers.push_back({"Content-Type", "application/json"});
        auto request = make_request(std::move(method), std::move(target), std::move(headers), body.value_or(""));
        auto response = testing::exchange(*router_, request).response;
        Answer answer{response.status, json(), response.body};
        // With exceptions off, text that is not JSON gives a discarded value instead of a throw,
        // and the caller then looks at `text`. Objects keep their keys sorted, so the strings
        // compared with body.dump() list keys alphabetically whatever order the handler wrote.
        answer.body = json::parse(response.body, nullptr, false);
        return answer;
    }

    // Deploys one route through the engine: a recorded, live version.
    std::uint64_t deploy(std::string_view node) {
        // The route's processing node is named `node` and its output out_<node>, so two deploys
        // with different names differ by exactly two nodes. A failed deploy is reported without
        // stopping the test, as a function that returns a value cannot use ASSERT, and gives 0.
        auto done = bench_->deploy(one_route("m", node));
        EXPECT_TRUE(done) << (done ? "" : done.error().message);
        return done ? done->version : 0;
    }
    // Records a version without deploying it.
    void record(std::uint64_t number, const release::versions::Defs& defs = {}) {
        // The row goes straight to the store, past the checks and the pruning of a deploy, which
        // lets a test store definitions that a rollback must refuse. The flow is the route with
        // node f, and the hash is 64 times 'a' and not a digest, so recorded rows cannot be told
        // apart by it.
        VersionMeta meta;
        meta.number = number;
        meta.actor = "ann";
        meta.hash = std::string(64, 'a');
        auto done = versions_->record(meta, pipeline::deploy::testing::flow(one_route("m", "f")), defs);
        ASSERT_TRUE(done) << done.error().chain();
    }
    // Makes a document live as `version` without a deploy.
    void publish(std::string_view doc, std::uint64_t version) {
        // Sets the live number and document only. The number is not compared with the store, so a
        // test can make a version live that the store does not hold, or give a stored number
        // another document.
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        live->version = version;
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(pipeline::deploy::testing::flow(doc));
        bench_->engine->flow_state().publish(live);
    }
    VersionMeta newest() {
        // The first argument is an upper bound on the version number and the list runs newest
        // first, so the largest bound with a limit of one gives the latest row. An empty store
        // fails the test and gives a default VersionMeta.
        auto list = versions_->list(std::numeric_limits<std::int64_t>::max(), 1);
        EXPECT_TRUE(list && !list->empty());
        return list && !list->empty() ? list->front() : VersionMeta{};
    }
    std::vector<json> audit_rows(const std::string& action) {
        iam::AuditFilter filter;
        // Filters by the action alone, so refused attempts come back beside those that succeeded.
        filter.action = action;
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<json>{};
    }

    std::unique_ptr<DeployBench> bench_;
    // Made with the fixture object and not in SetUp. A test that calls TearDown() and SetUp()
    // again to start over gets a new engine but keeps the versions.db and vars.json of the pass
    // before.
    secrets::testing::TempDir release_dir_;
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
    std::shared_ptr<release::versions::VersionStore> versions_;
    std::shared_ptr<release::vars::VarsStore> vars_;
    std::shared_ptr<Router> router_;
    // Read once, when the router is built, so it has to be set before start().
    bool share_pool_ = false;
};

// The raw strings use the delimiter x because the text itself contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
constexpr const char* kNotFound3 =
    R"x({"error":"version 3 does not exist (never deployed, or pruned by versions.keep)"})x";

TEST_F(VersionRoutes, EveryRouteAnswers503UntilTheEngineAndReleaseManagementRun) {
    // No start(), so the slots are all null and the executor is the first part found missing.
    build_router();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/versions"},    {"GET", "/api/versions/diff?from=1"},
        {"GET", "/api/versions/1"},  {"POST", "/api/versions/1/rollback"},
        {"GET", "/api/environment"}, {"GET", "/api/vars"},
        {"DELETE", "/api/vars/A"},
    };
    for (const auto& [method, target] : routes) {
        const Answer answer = call(method, target);
        EXPECT_EQ(answer.status, 503) << target;
        EXPECT_EQ(answer.body.dump(), R"({"error":"pipeline executor not installed","ok":false})") << target;
    }
    // The router is the same; only its slot changes. With the executor there, the next check, for
    // release management, gives the answer. Even a bad or unknown version number would not matter
    // yet, as there is no store to ask.
    slots_->exec = bench_->engine;
    for (const auto& [method, target] : routes) {
        const Answer answer = call(method, target);
        EXPECT_EQ(answer.status, 503) << target;
        EXPECT_EQ(answer.body.dump(), R"({"error":"release management is not initialised","ok":false})") << target;
    }
}

TEST_F(VersionRoutes, ListingPagesNewestFirst) {
    pipeline::ReleaseSettings settings;
    // The reply only reports this setting as `retention`. record() bypasses pruning, so all 501
    // rows stay although the limit is 20.
    settings.versions.keep = 20;
    start(settings);
    // One row more than the largest page of 500, so that the capped page still has a row behind
    // it.
    for (std::uint64_t n = 1; n <= 501; ++n) record(n);
    // The live version is far from the newest, which shows that `current` comes from the live flow
    // and not from the top of the list.
    publish(one_route("m", "f"), 7);

    struct Case {
        std::string query;
        std::size_t count;
        std::uint64_t first;
        bool more;
    };
    // The default page is 50, a limit of 0 is raised to 1 and one of 1000 is cut to 500. `before`
    // is exclusive: 4 gives versions 3, 2 and 1 with nothing left, so `more` is false, while 5
    // gives 4, 3 and 2 and leaves version 1, so `more` is true. Nothing lies before 1, which is an
    // empty page and no error.
    const std::vector<Case> cases = {
        {"", 50, 501, true},
        {"?limit=0", 1, 501, true},
        {"?limit=1000", 500, 501, true},
        {"?before=4&limit=3", 3, 3, false},
        {"?before=5&limit=3", 3, 4, true},
        {"?before=1", 0, 0, false},
    };
    for (const Case& c : cases) {
        const Answer answer = call("GET", "/api/versions" + c.query);
        ASSERT_EQ(answer.status, 200) << c.query << answer.text;
        EXPECT_EQ(answer.body["current"], 7) << c.query;
        EXPECT_EQ(answer.body["retention"], 20) << c.query;
        EXPECT_EQ(answer.body["more"], c.more) << c.query;
        ASSERT_EQ(answer.body["versions"].size(), c.count) << c.query;
        if (c.count > 0) EXPECT_EQ(answer.body["versions"][0]["number"], c.first) << c.query;
    }
    // A limit that is not a number is refused while the query is read, and that reply is plain
    // text, hence the check on `text`.
    const Answer bad = call("GET", "/api/versions?limit=x");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.text.starts_with("Failed to deserialize query string")) << bad.text;
}

TEST_F(VersionRoutes, AnEmptyHistoryStillNamesTheLiveVersionAndNoRetention) {
    start();
    publish(one_route("m", "f"), 4);
    const Answer answer = call("GET", "/api/versions");
    // A retention that is not set shows as null and not as 0, and `current` is known even though
    // the store has no row for version 4.
    EXPECT_EQ(answer.body.dump(), R"({"current":4,"more":false,"retention":null,"versions":[]})");
}

TEST_F(VersionRoutes, OneVersionWithItsDocumentAndDefinitions) {
    start();
    const std::uint64_t n = deploy("f");
    const Answer answer = call("GET", "/api/versions/" + std::to_string(n));
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["number"], n);
    EXPECT_EQ(answer.body["kind"], "deploy");
    EXPECT_EQ(answer.body["flow"]["nodes"][1]["id"], "f");
    // Lists of definitions are present even when empty, whereas `apps` is left out altogether when
    // the version recorded none.
    EXPECT_EQ(answer.body["catalogue"], json::array());
    EXPECT_EQ(answer.body["lookups"], json::array());
    EXPECT_FALSE(answer.body.contains("apps")) << answer.text;

    const Answer missing = call("GET", "/api/versions/3");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body.dump(), kNotFound3);
    // A path that is no unsigned number is a malformed request and gets 400; 404 is kept for a
    // proper number without a row.
    EXPECT_EQ(call("GET", "/api/versions/x").status, 400);
    EXPECT_EQ(call("GET", "/api/versions/-1").status, 400);
}

TEST_F(VersionRoutes, DiffComparesTwoVersionsOrOneWithTheLiveVersion) {
    start();
    const std::uint64_t first = deploy("f");
    const std::uint64_t second = deploy("g");
    // Without `to` the other side is the live version, here the second deploy.
    Answer answer = call("GET", "/api/versions/diff?from=" + std::to_string(first));
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["from"], first);
    EXPECT_EQ(answer.body["to"], second);
    // From f to g the nodes f and out_f go and g and out_g come, so two are counted each way;
    // nodes found under the same id on both sides count in neither sum.
    EXPECT_EQ(answer.body["summary"]["nodes_added"], 2);
    EXPECT_EQ(answer.body["summary"]["nodes_removed"], 2);
    EXPECT_FALSE(answer.body["identical"].get<bool>());

    const std::string one = std::to_string(first);
    answer = call("GET", "/api/versions/diff?from=" + one + "&to=" + one);
    EXPECT_TRUE(answer.body["identical"].get<bool>()) << answer.text;

    const std::string kNotFound9 =
        R"x({"error":"version 9 does not exist (never deployed, or pruned by versions.keep)"})x";
    answer = call("GET", "/api/versions/diff?from=9&to=" + one);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.dump(), kNotFound9);
    // `from` is required and `to` is not, so leaving out `from` fails before a version is looked
    // up.
    answer = call("GET", "/api/versions/diff?to=" + one);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.text.starts_with("Failed to deserialize query string")) << answer.text;

    // A live version the store does not hold is named in the 404.
    publish(one_route("m", "f"), 9);
    answer = call("GET", "/api/versions/diff?from=" + one);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.dump(), kNotFound9);
}

TEST_F(VersionRoutes, RollbackDeploysTheOldDocumentAsANewVersion) {
    pipeline::ReleaseSettings settings;
    // A protected environment with the name set and the colour left out. The rollbacks below still
    // deploy at once, without an approval.
    settings.environment = release::EnvironmentConfig{"prod", std::nullopt, true};
    start(settings);
    record(1);
    // The live flow has the number 1 but the node g, while the stored version 1 has f. The
    // rollback thus has a real change to make even though its target carries the live number.
    publish(one_route("m", "g"), 1);

    struct Case {
        std::string body;
        std::optional<std::string> message;
    };
    const std::string long_message(600, 'm');
    // No body gives the default message, and an empty message is recorded as none at all. Blanks
    // at the ends are trimmed, the tab (a JSON escape inside the raw string) becomes a space and
    // the unknown field `other` is ignored. A message of 600 characters is cut to 500.
    const std::vector<Case> cases = {
        {"", "Rollback to version 1"},
        {R"({"message":""})", std::nullopt},
        {R"({"message":"  undo\tit  ","other":1})", "undo it"},
        {R"({"message":")" + long_message + R"("})", std::string(500, 'm')},
    };
    for (const Case& c : cases) {
        // Read again for each case, as the rollback of the case before added a version: the new
        // one must be exactly one higher.
        const std::uint64_t before = newest().number;
        const Answer answer =
            call("POST", "/api/versions/1/rollback", c.body.empty() ? std::nullopt : std::optional(c.body));
        ASSERT_EQ(answer.status, 200) << c.body << answer.text;
        EXPECT_EQ(answer.body["rolled_back_from"], 1);
        EXPECT_EQ(answer.body["version"], before + 1);
        EXPECT_TRUE(answer.body["warnings"].is_array());
        const VersionMeta made = newest();
        EXPECT_EQ(made.number, before + 1);
        EXPECT_EQ(made.kind, VersionKind::rollback);
        EXPECT_EQ(made.rollback_of, 1u);
        EXPECT_EQ(made.actor, "api-token");
        EXPECT_EQ(made.message, c.message) << c.body;
    }
    auto old = versions_->get(1);
    auto now = versions_->get(newest().number);
    ASSERT_TRUE(old && *old && now && *now);
    // The deploy writes the document in its full form (the default flow
    // named on each node); the nodes and wires are the old version's.
    const auto ids = [](const pipeline::model::FlowDoc& doc) {
        std::vector<std::string> out;
        for (const auto& n : doc.nodes) out.push_back(n.id);
        for (const auto& e : doc.edges) out.push_back(e.from + ">" + e.to);
        return out;
    };
    EXPECT_EQ(ids((*now)->flow), ids((*old)->flow));
    // The newest row is also what runs: recording and going live have to agree after a rollback.
    EXPECT_EQ(bench_->live_version(), newest().number);

    // The action is flow.rollback and not flow.deploy, and the row says which version was
    // restored.
    const auto rows = audit_rows("flow.rollback");
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.front().dump().find(R"("rollback_of":1)"), std::string::npos) << rows.front().dump();
}

// As many rollbacks at once as the shared pool has threads all complete: a
// handler that waited on a pool thread for its deploy took a thread the
// deploy itself needs, and the pool stopped for good.
TEST_F(VersionRoutes, RollbacksAsManyAsThePoolsThreadsAllComplete) {
    share_pool_ = true;
    start();
    record(1);
    publish(one_route("m", "g"), 1);
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 2; ++i)  // the bench's pool has two threads
        answers.push_back(std::async(std::launch::async, [this] { return call("POST", "/api/versions/1/rollback"); }));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the pool stopped";
        EXPECT_EQ(answer.get().status, 200);
    }
    // The recorded version plus one for each rollback. The calls send no if_version, so the second
    // is not refused because the first changed the live version.
    EXPECT_EQ(newest().number, 3u);
}

TEST_F(VersionRoutes, RollbackRefusals) {
    start();
    record(1);
    // An event type without a description. record() stores it unchecked, so the rule is first met
    // when the rollback tries to put the type back.
    release::versions::Defs defs;
    defs.catalogue.push_back(
        release::EventType{.name = "press.cycle", .description = "", .owner = "ops", .schema = json::object()});
    record(2, defs);
    publish(one_route("m", "g"), 2);

    Answer answer = call("POST", "/api/versions/3/rollback");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.dump(), kNotFound3);

    // The definitions are checked before a version is made, so the newest number stays 2.
    answer = call("POST", "/api/versions/2/rollback");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body.dump(), R"({"errors":[{"message":"event type 'press.cycle': `description` is required"}],)"
                                  R"("warnings":[]})");
    EXPECT_EQ(newest().number, 2u);

    // if_version names the version the caller believes to be live. Version 2 is live, so 1 is a
    // conflict, and the reply carries the live number so that the client can reload.
    answer = call("POST", "/api/versions/1/rollback", R"({"if_version":1})");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.dump(),
              R"({"error":"the flow changed (now version 2); reload it before deploying","version":2})");
    EXPECT_EQ(newest().number, 2u);

    // The text "2" would match the live version if it were converted, but a value of the wrong
    // type is refused with 422.
    answer = call("POST", "/api/versions/1/rollback", R"({"if_version":"2"})");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(newest().number, 2u);

    // Several refusals of this test may have left a row under the same action, so the flag adds up
    // over the rows: one with the reason about the definitions is enough.
    bool refused_defs_audited = false;
    for (const auto& row : audit_rows("flow.rollback"))
        refused_defs_audited =
            refused_defs_audited ||
            row.dump().find("the definitions of that version cannot be re-applied") != std::string::npos;
    EXPECT_TRUE(refused_defs_audited);
}

// Holds the deploy lock as a running deploy does, so that the calls made
// meanwhile queue behind it in the order they are made.
class HeldDeployLock {
public:
    // acquire() is a coroutine, so it is started on the engine's runtime and the test thread waits
    // for its permit. The semaphore is held by reference, so the engine must outlive this object.
    // Create it only once the test's own deploys are done, since a deploy made on the same thread
    // afterwards would wait for a lock that its caller holds.
    explicit HeldDeployLock(pipeline::PipelineExecutor& engine) : lock_(engine.flow_state().deploy_lock()) {
        held_ = boost::asio::co_spawn(engine.runtime(), lock_.acquire(), boost::asio::use_future).get();
    }
    // Waits until this many calls queue for the lock.
    bool queued(std::size_t callers) const {
        // Polls the number of waiters and gives up after 30 seconds, so a call that never reaches
        // the lock shows as a failed assertion. Waiting for one caller before the next is started
        // is what fixes their order in the queue.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lock_.waiting() < callers)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    // Gives the permit back, after which the first queued call goes ahead.
    void release() { held_.reset(); }

private:
    const pipeline::node_env::AsyncSemaphore& lock_;
    pipeline::node_env::SemaphorePermit held_;
};

// Two rollbacks queued behind a running deploy: only the one that deploys
// puts its definitions back, so the live flow and the live event type come
// from one version, and the new row records that version's.
TEST_F(VersionRoutes, RollbacksQueuedBehindADeployApplyOnlyTheirOwnDefinitions) {
    const auto catalogue = events::event_catalogue();
    // Two forms of one event type that differ in description and schema, so that the text alone
    // shows which version's definitions are in force.
    release::EventType a{.name = "press.cycle",
                         .description = "A",
                         .owner = "plant",
                         .schema = json{{"type", "object"}, {"required", {"a_field"}}}};
    release::EventType b = a;
    b.description = "B";
    b.schema = json{{"type", "object"}, {"required", {"b_field"}}};
    start();
    ASSERT_TRUE(catalogue->register_type(a));
    // Version va holds the flow ga with form A and vb holds gb with form B. When the rollbacks
    // start, gb and B are live.
    const std::uint64_t va = deploy("ga");
    ASSERT_TRUE(catalogue->register_type(b));
    const std::uint64_t vb = deploy("gb");

    HeldDeployLock running(*bench_->engine);
    // Both rollbacks name vb as the live version. That is true when they are sent, but the first
    // to get the lock makes a new version live, so the second must end in a conflict.
    const std::string if_live = R"({"if_version":)" + std::to_string(vb) + "}";
    auto to_a = std::async(std::launch::async,
                           [&] { return call("POST", "/api/versions/" + std::to_string(va) + "/rollback", if_live); });
    // Without this wait the second request could reach the lock first, and the expected 200 and
    // 409 would change places.
    ASSERT_TRUE(running.queued(1));
    auto to_b = std::async(std::launch::async,
                           [&] { return call("POST", "/api/versions/" + std::to_string(vb) + "/rollback", if_live); });
    ASSERT_TRUE(running.queued(2));
    running.release();
    const Answer first = to_a.get();
    const Answer second = to_b.get();
    EXPECT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(second.status, 409) << second.text;

    // Flow, event type and recorded row must all come from va. A handler that put its definitions
    // back before it held the lock would leave B here beside the flow ga, although its own
    // rollback was refused.
    EXPECT_EQ(catalogue->get("press.cycle")->event_type.description, "A");
    const auto live = bench_->engine->flow_state().live();
    EXPECT_NE(live->flow->to_json_text().find("\"ga\""), std::string::npos);
    auto row = versions_->get(live->version);
    ASSERT_TRUE(row && *row);
    ASSERT_EQ((*row)->defs.catalogue.size(), 1U);
    EXPECT_EQ((*row)->defs.catalogue[0].description, "A");
    // The catalogue outlives this test, and another one expects a deploy to record no event types.
    ASSERT_TRUE(catalogue->remove("press.cycle"));
}

// A deploy that waited behind another is summed up against the flow it
// replaced, the other's, not the one live when it was asked for.
TEST_F(VersionRoutes, AQueuedDeploysAuditSummaryStartsFromTheFlowItReplaced) {
    start();
    const std::uint64_t base = deploy("base");
    HeldDeployLock running(*bench_->engine);
    // one_route() is already JSON text, so it is spliced in as the value of `flow` and not quoted
    // as a string.
    const auto body_of = [](std::string_view node) { return std::string(R"({"flow":)") + one_route("m", node) + "}"; };
    // Neither body carries an if_version, so both deploys succeed one after the other: a_only
    // becomes base + 1 and b_only base + 2.
    auto a = std::async(std::launch::async, [&] { return call("PUT", "/api/flow", body_of("a_only")); });
    ASSERT_TRUE(running.queued(1));
    auto b = std::async(std::launch::async, [&] { return call("PUT", "/api/flow", body_of("b_only")); });
    ASSERT_TRUE(running.queued(2));
    running.release();
    ASSERT_EQ(a.get().status, 200);
    ASSERT_EQ(b.get().status, 200);
    std::optional<json> summary;
    for (const auto& row : audit_rows("flow.deploy")) {
        const auto text = row.dump();
        // Picks the row of the second deploy by the version it made; the rows of the other deploys
        // stand under the same action.
        if (text.find(R"("to_version":)" + std::to_string(base + 2)) == std::string::npos) continue;
        const auto at = text.find(R"("summary":)");
        ASSERT_NE(at, std::string::npos) << text;
        summary = json::parse(row.dump()).at("detail").at("summary");
    }
    ASSERT_TRUE(summary);
    // The second deploy replaced a_only, so the summary starts at base + 1 and lists a_only and
    // out_a_only as removed. Summed up against the flow live at the time of the request, it would
    // start at base and list that flow's nodes.
    EXPECT_EQ(summary->at("from_version"), base + 1) << summary->dump();
    EXPECT_EQ(summary->at("nodes_removed").at("ids"), json::array({"a_only", "out_a_only"})) << summary->dump();
}

// A memory apps store as the versions' apps definitions, as start-up gives
// them the instance's store, until the end of the scope.
struct AppsDefinitionsInUse {
    // Kept in memory, so each object starts without apps and leaves no file behind. The callback
    // captures the shared pointer itself, so the definitions hold the store on their own account.
    std::shared_ptr<apps::AppsFile> store = apps::AppsFile::memory();
    AppsDefinitionsInUse() {
        release::versions::set_apps_definitions(
            std::make_shared<apps::AppsFileDefinitions>([store = store] { return store; }));
    }
    // Takes the definitions out of the global slot again, so that versions made by later tests
    // record no apps.
    ~AppsDefinitionsInUse() { release::versions::set_apps_definitions(nullptr); }
};

// A version's apps document holds whole app definitions and drafts, which
// the apps routes show only to editors: a viewer's reply leaves it out.
TEST_F(VersionRoutes, OnlyAnEditorReadsTheAppsOfAVersion) {
    const AppsDefinitionsInUse in_use;
    const auto& apps_store = in_use.store;
    start();
    // Two kinds of content a viewer must not see: an app that is published and has a later draft,
    // and an app that was never published.
    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("open", "Open board"), std::nullopt, "ann", {}));
    ASSERT_TRUE(apps_store->publish("open", "ann", {}));
    ASSERT_TRUE(
        apps_store->write_app(apps::testing::valid_app("open", "Open board, next draft"), std::nullopt, "ann", {}));
    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("demo", "Secret draft title"), std::nullopt, "ann", {}));
    const std::uint64_t v = deploy("g");
    auto made = store().create_token("viewer-bot", iam::Role::Viewer, "test", std::nullopt);
    ASSERT_TRUE(made);
    // Without a token the request goes out under the fixture's own bearer token, which may read
    // the apps.
    const auto as = [&](std::optional<std::string> token) {
        std::vector<http::Header> headers = {token ? http::Header{"Authorization", "Bearer " + *token} : bearer()};
        auto request = make_request("GET", "/api/versions/" + std::to_string(v), std::move(headers), "");
        const auto response = testing::exchange(*router_, request).response;
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body, nullptr, false);
    };
    const json viewer = as(made->plain);
    EXPECT_FALSE(viewer.contains("apps")) << viewer.dump();
    // Looks through the whole reply and not just at the `apps` key, so a title that came in under
    // another key would be found as well. `flow` must still be there: the viewer loses the apps
    // and not the version.
    EXPECT_EQ(viewer.dump().find("Open board"), std::string::npos) << viewer.dump();
    EXPECT_TRUE(viewer.contains("flow"));
    const json admin = as(std::nullopt);
    EXPECT_TRUE(admin.at("apps").at("apps").contains("demo"));
    EXPECT_NE(admin.dump().find("next draft"), std::string::npos);
}

TEST_F(VersionRoutes, RollbackPutsTheVersionsEventTypesBack) {
    const auto catalogue = events::event_catalogue();
    // Makes sure the catalogue works in the test directory, as the checks below look for its files
    // there.
    ASSERT_EQ(catalogue->dir(), catalogue_dir() / "events");
    const auto file = catalogue_dir() / "events" / "press.cycle.json";
    release::EventType cycle{.name = "press.cycle",
                             .description = "one press cycle",
                             .owner = "plant",
                             .schema = json{{"type", "object"}, {"required", {"press"}}}};
    start();
    ASSERT_TRUE(catalogue->register_type(cycle));
    const std::uint64_t with_type = deploy("g");
    auto recorded = versions_->get(with_type);
    ASSERT_TRUE(recorded && *recorded);
    // The deploy itself takes the snapshot of the registered types; nothing in the request asks
    // for it.
    ASSERT_EQ((*recorded)->defs.catalogue.size(), 1U);
    EXPECT_EQ((*recorded)->defs.catalogue[0], cycle);

    // Removing the type also deletes its file. The deploy of h then makes a version without the
    // type live, so the rollback has to bring both the entry and the file back.
    ASSERT_TRUE(catalogue->remove("press.cycle"));
    ASSERT_FALSE(std::filesystem::exists(file));
    deploy("h");

    Answer answer = call("POST", "/api/versions/" + std::to_string(with_type) + "/rollback");
    ASSERT_EQ(answer.status, 200) << answer.text;
    const auto back = catalogue->get("press.cycle");
    ASSERT_NE(back, nullptr);
    // The type comes back as a custom one, as it was when it was registered by hand.
    EXPECT_EQ(back->origin, events::EventTypeOrigin::custom);
    EXPECT_EQ(back->event_type, cycle);
    EXPECT_TRUE(std::filesystem::exists(file));

    // A snapshot one of whose types breaks a rule changes nothing, not even
    // the good type listed before it.
    const std::uint64_t before = newest().number;
    // The good type stands first on purpose: applying the types one by one until the first error
    // would leave it registered. An owner of a single blank counts as missing.
    release::versions::Defs broken;
    broken.catalogue = {
        release::EventType{.name = "good.type", .description = "d", .owner = "o", .schema = json::object()},
        release::EventType{.name = "bad.type", .description = "d", .owner = " ", .schema = json::object()}};
    record(before + 1, broken);
    answer = call("POST", "/api/versions/" + std::to_string(before + 1) + "/rollback");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body.dump(),
              R"({"errors":[{"message":"event type 'bad.type': `owner` is required: the team accountable for )"
              R"(the event"}],"warnings":[]})");
    EXPECT_EQ(catalogue->get("good.type"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(catalogue_dir() / "events" / "good.type.json"));
    // The newest row is still the one recorded by hand, so the refused rollback added none.
    EXPECT_EQ(newest().number, before + 1);
    ASSERT_TRUE(catalogue->remove("press.cycle"));
}

TEST_F(VersionRoutes, EnvironmentView) {
    start();
    // Without a configured environment the reply keeps all its fields, and `configured` tells this
    // case from an environment that has a name.
    EXPECT_EQ(call("GET", "/api/environment").body.dump(),
              R"({"color":null,"configured":false,"name":"","protected":false})");
}

// An http node whose mode reads POST_MODE, a soap node reading nothing.
constexpr std::string_view kPosting =
    R"({"flows":[{"id":"f1","name":"Orders"}],"nodes":[)"
    R"({"id":"erp","type":"http","label":"ERP","flow":"f1","mode":"${var:POST_MODE}"},)"
    R"({"id":"bank","type":"soap","mode":"${var:OTHER}"},{"id":"plain","type":"http","url":"${var:HOST}"}]})";

// The full reply for the flow above, shared by the tests that set and that delete the variable. It
// names only the node whose mode reads POST_MODE, and it contains the environment's name, so those
// tests have to use `prod`.
constexpr const char* kGoLive409 =
    R"({"code":"go_live_required","error":"'POST_MODE' decides whether node 'erp' post for real: in the protected )"
    R"(environment 'prod' switching it to live needs a go-live request and a second approver",)"
    R"("how":"POST /api/golive/requests {var, value, reason}, then a designated approver approves it",)"
    R"("nodes":[{"flow":"f1","id":"erp","label":"ERP"}],"ok":false})";

TEST_F(VersionRoutes, TheGoLiveGateInAProtectedEnvironment) {
    pipeline::ReleaseSettings settings;
    settings.environment = release::EnvironmentConfig{"prod", std::nullopt, true};
    start(settings, {{"CONF", "c"}});
    publish(kPosting, 1);

    struct Case {
        std::string name;
        std::string file;  // vars.json before the change
        std::string method;
        std::string var;
        std::optional<std::string> value;
        int status;
    };
    // The gate looks at the change and not just at the new value: from sandbox_only to live is
    // refused, while live to live switches nothing and passes, as does a step down to read_only.
    // `LIVE ` counts as live in spite of its case and its trailing blank. HOST is read by a url
    // and not by a mode, so its value decides nothing about posting.
    const std::vector<Case> cases = {
        {"sandbox to live", R"({"POST_MODE":"sandbox_only"})", "PUT", "POST_MODE", "live", 409},
        {"to LIVE with a blank", R"({"POST_MODE":"sandbox_only"})", "PUT", "POST_MODE", "LIVE ", 409},
        {"live to read_only", R"({"POST_MODE":"live"})", "PUT", "POST_MODE", "read_only", 200},
        {"live to live", R"({"POST_MODE":"live"})", "PUT", "POST_MODE", "live", 200},
        {"a variable no posting mode reads", R"({})", "PUT", "HOST", "live", 200},
        // The gate comes first: a bad value for a gated change is still 409.
        {"gate before the value rules", R"({"POST_MODE":"x"})", "PUT", "POST_MODE", "live", 409},
    };
    for (const Case& c : cases) {
        // The file is written past the store, so the store has to load it before the request. This
        // also clears what the case before may have set.
        secrets::testing::write_file(release_dir_ / "vars.json", c.file);
        release::vars::load_vars_file(*vars_, true);
        const std::string body = json{{"value", *c.value}}.dump();
        const Answer answer = call(c.method, "/api/vars/" + c.var, body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text;
        if (c.status == 409) {
            EXPECT_EQ(answer.body.dump(), kGoLive409) << c.name;
            // A refused change must leave the old value in force, sandbox_only in the first case.
            EXPECT_EQ(vars_->get(c.var), json::parse(c.file).value(c.var, std::string())) << c.name;
        }
    }
}

// A posting node a package's sub-flow brings is gated as one the flow holds.
// The ERP package with its posting node's mode.
packages::PackageMap erp_package(const std::string& version, const std::string& mode) {
    // The template goes through fmt, so doubled braces are literal ones and the two single pairs
    // take the version and the mode. Braces inside `mode` are not read again, and the quotes in
    // the YAML keep a value such as ${var:ERP_MODE} a plain string.
    auto package = std::make_shared<packages::InstalledPackage>();
    package->payload = std::make_shared<const packages::Payload>(
        core::test_support::yaml_value<packages::Payload>(fmt::format(R"(
manifest: {{name: com.example.erp, version: {}, title: T, description: D, author: A, license: MIT, requires: 2.0.0}}
contents:
  subflows:
    - id: post
      title: Post
      nodes:
        - {{id: in, type: subflow_in}}
        - {{id: h, type: http, method: POST, url: 'https://erp.test/orders', mode: '{}'}}
        - {{id: out, type: subflow_out}}
      edges:
        - {{from: in, to: h}}
        - {{from: h, to: out}}
)",
                                                                      version, mode)));
    package->record.manifest = package->payload->manifest;
    // The key is the manifest's name, the same one a flow uses to call the sub-flow as
    // pkg:com.example.erp/post.
    return packages::PackageMap{{"com.example.erp", package}};
}

std::shared_ptr<packages::InstalledSubflows> installed(packages::PackageMap map) {
    return std::make_shared<packages::InstalledSubflows>(std::make_shared<const packages::PackageMap>(std::move(map)));
}

// The gate judges the posting nodes the running pipelines were built with,
// a package's among them: also after that package was upgraded to one whose
// node no longer reads the variable, which changes nothing that runs until
// the next deploy.
TEST_F(VersionRoutes, TheGoLiveGateSeesThePostingNodesOfPackageSubflows) {
    // Set before start(), which copies the bench's services for the router.
    bench_->services.packages = installed(erp_package("1.0.0", "${var:ERP_MODE}"));
    pipeline::ReleaseSettings settings;
    settings.environment = release::EnvironmentConfig{"prod", std::nullopt, true};
    start(settings);
    secrets::testing::write_file(release_dir_ / "vars.json", R"({"ERP_MODE":"sandbox_only"})");
    release::vars::load_vars_file(*vars_, true);
    // A real deploy and not publish(): the gate has to find nodes of built pipelines, and
    // publish() only sets a document. The flow itself has no posting node; the http node h comes
    // in through c1.
    auto done = bench_->deploy(R"({"flows":[{"id":"f1","name":"Orders"}],"nodes":[)"
                               R"({"id":"src","type":"source","flow":"f1","match":"erp:*"},)"
                               R"({"id":"c1","type":"subflow","flow":"f1","calls":"pkg:com.example.erp/post"},)"
                               R"({"id":"done","type":"sink","flow":"f1","sink":"push"}],)"
                               R"("edges":[{"id":"e1","from":"src","to":"c1"},{"id":"e2","from":"c1","to":"done"}]})",
                               std::nullopt, VersionKind::promotion);
    ASSERT_TRUE(done) << done.error().message;
    // Both passes expect the same answers. In the second the installed package has a fixed
    // read_only mode, but without a deploy the pipelines built from 1.0.0 go on reading ERP_MODE.
    for (const bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "package upgraded since the deploy" : "package as deployed");
        if (upgraded) {
            // The object in the slot is const and shared, so the upgrade is a changed copy put in
            // its place.
            auto services = std::make_shared<pipeline::deploy::FlowServices>(bench_->services);
            services->packages = installed(erp_package("1.1.0", "read_only"));
            slots_->services = services;
        }
        const Answer answer = call("PUT", "/api/vars/ERP_MODE", R"({"value":"live"})");
        EXPECT_EQ(answer.status, 409) << answer.text;
        EXPECT_EQ(answer.body.value("code", ""), "go_live_required") << answer.text;
        EXPECT_EQ(vars_->get("ERP_MODE"), "sandbox_only");
        // The overview of posting nodes must agree with the gate and still name the variable after
        // the upgrade.
        const Answer posting = call("GET", "/api/posting");
        EXPECT_NE(posting.text.find("ERP_MODE"), std::string::npos) << posting.text;
    }
    // The request that opens the gate names the package's node.
    const Answer request =
        call("POST", "/api/golive/requests", R"({"var":"ERP_MODE","value":"live","reason":"go-live of the ERP"})");
    EXPECT_EQ(request.status, 200) << request.text;
}

TEST_F(VersionRoutes, ADeleteThatBringsBackAConfiguredLiveIsGated) {
    pipeline::ReleaseSettings settings;
    settings.environment = release::EnvironmentConfig{"prod", std::nullopt, true};
    // The configured value is live and the file covers it with read_only. Deleting the file's
    // value would make live the value in force, so the delete is gated like a PUT of live.
    start(settings, {{"POST_MODE", "live"}});
    publish(kPosting, 1);
    secrets::testing::write_file(release_dir_ / "vars.json", R"({"POST_MODE":"read_only","OTHER":"x"})");
    release::vars::load_vars_file(*vars_, true);

    Answer answer = call("DELETE", "/api/vars/POST_MODE");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.dump(), kGoLive409);
    // The refused delete left the file's value in place.
    EXPECT_EQ(vars_->get("POST_MODE"), "read_only");
    // OTHER has no configured value: deleting it leaves its mode blank.
    answer = call("DELETE", "/api/vars/OTHER");
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body.dump(), R"({"ok":true})");
}

TEST_F(VersionRoutes, TheGateOpensOutsideAProtectedEnvironment) {
    // Two ways to be unprotected: no environment at all, and one that is configured with the flag
    // off.
    for (const std::optional<release::EnvironmentConfig>& environment :
         {std::optional<release::EnvironmentConfig>{}, std::optional(release::EnvironmentConfig{"dev", {}, false})}) {
        // The test framework has already called SetUp(), so each pass tears down first and leaves
        // the last TearDown() to the framework.
        TearDown();
        SetUp();
        // The directory outlives the restart. With the first pass's vars.json still there,
        // POST_MODE would already exist and the second reply would say `created` false.
        std::filesystem::remove(release_dir_ / "vars.json");
        pipeline::ReleaseSettings settings;
        settings.environment = environment;
        start(settings);
        publish(kPosting, 1);
        const Answer answer = call("PUT", "/api/vars/POST_MODE", R"({"value":"live"})");
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body.dump(), R"({"created":true,"ok":true})");
    }
}

TEST_F(VersionRoutes, VariablesListSetAndDelete) {
    start({}, {{"CONF", "c"}, {"BOTH", "configured"}});
    // NOWHERE is used twice but reported once, and as no layer defines it, it is also listed as
    // undefined.
    publish(R"({"nodes":[{"id":"n","type":"filter","when":"${var:CONF} ${var:NOWHERE} ${var:NOWHERE}"}]})", 1);
    secrets::testing::write_file(release_dir_ / "vars.json", R"({"BOTH":"file"})");
    release::vars::load_vars_file(*vars_, true);

    Answer answer = call("GET", "/api/vars");
    // The list covers the defined variables whether or not the flow uses them, as BOTH shows. A
    // value from the file can be edited; one that only the configuration gives cannot.
    EXPECT_EQ(answer.body.dump(), R"({"names_referenced":["CONF","NOWHERE"],"undefined":["NOWHERE"],"vars":[)"
                                  R"({"editable":true,"name":"BOTH","source":"file_override","value":"file"},)"
                                  R"({"editable":false,"name":"CONF","source":"config","value":"c"}]})");

    // One character over the limit; the name of 64 characters among the cases is the longest that
    // passes.
    const std::string long_name(65, 'a');
    const std::string name_error =
        "' is invalid: a letter or '_' followed by letters, digits, '_', '.' or '-' (at most 64)";
    struct Case {
        std::string name;
        std::string value;
        int status;
        std::string body;
    };
    // The cases run in order on one store. The second PUT of NEW finds the variable and reports
    // `created` false, and its empty value is accepted. BOTH can be changed because the file
    // already overrides it, while CONF exists in the configuration alone and gives a conflict. The
    // value of 4097 bytes is one over the limit.
    const std::vector<Case> cases = {
        {"NEW", "1", 200, R"({"created":true,"ok":true})"},
        {"NEW", "", 200, R"({"created":false,"ok":true})"},
        {std::string(64, 'b'), "x", 200, R"({"created":true,"ok":true})"},
        {"_a.b-c", "x", 200, R"({"created":true,"ok":true})"},
        {"BOTH", "again", 200, R"({"created":false,"ok":true})"},
        {"9lives", "x", 400, json{{"error", "variable name '9lives" + name_error}, {"ok", false}}.dump()},
        {long_name, "x", 400, json{{"error", "variable name '" + long_name + name_error}, {"ok", false}}.dump()},
        {"V", std::string(4097, 'v'), 400, R"({"error":"a value is at most 4096 bytes","ok":false})"},
        {"V", "a\nb", 400, R"({"error":"a value cannot contain control characters or line breaks","ok":false})"},
        {"V", "${x}", 400,
         R"x({"error":"a value cannot contain `${` (variables are not nested; secrets stay ${secret:name} in the flow)",)x"
         R"("ok":false})"},
        {"CONF", "x", 409,
         R"({"error":"this variable is defined in the config file (`vars:`): change it there","ok":false})"},
    };
    for (const Case& c : cases) {
        answer = call("PUT", "/api/vars/" + c.name, json{{"value", c.value}}.dump());
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body.dump(), c.body) << c.name;
    }
    // A body without `value` is refused and not taken as an empty value.
    EXPECT_EQ(call("PUT", "/api/vars/X", R"({"other":1})").status, 422);

    // This deletes the file's value only: BOTH stays defined with its configured value and can no
    // longer be edited.
    answer = call("DELETE", "/api/vars/BOTH");
    EXPECT_EQ(answer.body.dump(), R"({"ok":true})");
    answer = call("GET", "/api/vars");
    EXPECT_NE(answer.text.find(R"({"editable":false,"name":"BOTH","source":"config","value":"configured"})"),
              std::string::npos)
        << answer.text;
    // The same DELETE has three outcomes: 200 for a value in the file, 409 for one that is only
    // configured, and 404 for a name that no layer defines, even when the flow refers to it.
    answer = call("DELETE", "/api/vars/CONF");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.dump(),
              R"({"error":"this variable is defined in the config file (`vars:`): change it there","ok":false})");
    answer = call("DELETE", "/api/vars/NOWHERE");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.dump(), R"({"error":"no such variable","ok":false})");
}

// The apps document rides with every version once start-up has given the
// definitions their apps store, and a rollback puts it back whole.
TEST_F(VersionRoutes, AVersionRecordsTheAppsAndARollbackPutsThemBack) {
    // Has to be in place before the deploys, as a version takes its apps from the definitions in
    // force when it is made.
    const AppsDefinitionsInUse in_use;
    const auto& apps_store = in_use.store;
    start();

    // No app, and an apps document whose only app was deleted, record alike.
    const auto without = pipeline::deploy::collect_version_definitions();
    EXPECT_FALSE(without.apps);
    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("gone"), std::nullopt, "ann", {}));
    ASSERT_TRUE(apps_store->remove("gone"));
    // An emptied apps document must compare equal to none at all, so that creating and deleting an
    // app leaves no trace in the next version's definitions.
    EXPECT_EQ(pipeline::deploy::collect_version_definitions(), without);
    const std::uint64_t plain = deploy("f");
    EXPECT_FALSE(call("GET", "/api/versions/" + std::to_string(plain)).body.contains("apps"));

    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("demo", "One"), std::nullopt, "ann", {}));
    const std::uint64_t with_app = deploy("g");
    const Answer recorded = call("GET", "/api/versions/" + std::to_string(with_app));
    ASSERT_EQ(recorded.status, 200) << recorded.text;
    EXPECT_EQ(recorded.body["apps"]["apps"]["demo"]["draft"]["title"], "One");
    EXPECT_NE(newest().hash, versions_->meta(plain).value()->hash);

    // Two changes after the recorded version: an edited draft and a new app. Putting the document
    // back whole undoes both, so `extra` has to disappear and not just `demo` return to its title
    // One.
    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("demo", "Two"), std::nullopt, "ann", {}));
    ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("extra"), std::nullopt, "ann", {}));
    deploy("h");

    Answer answer = call("POST", "/api/versions/" + std::to_string(with_app) + "/rollback");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(apps_store->get("demo")->draft["title"], "One");
    EXPECT_FALSE(apps_store->get("extra"));

    // A recorded document that does not pass changes no app.
    release::versions::Defs broken;
    // The app key and the empty draft both break the rules. record() stores the document
    // unchecked, and the rollback is what refuses it.
    broken.apps = json{{"schema", 1}, {"apps", {{"Bad", {{"id", "Bad"}, {"slug", "b"}, {"draft", json::object()},
                                                         {"rev", 1}, {"published_rev", 0}, {"updated_at", 1},
                                                         {"updated_by", "a"}}}}}};
    const std::uint64_t bad = newest().number + 1;
    record(bad, broken);
    answer = call("POST", "/api/versions/" + std::to_string(bad) + "/rollback");
    EXPECT_EQ(answer.status, 422);
    // The problems found are joined in one message. Only its beginning is compared; the rest lists
    // what the draft lacks.
    EXPECT_TRUE(answer.body["errors"][0]["message"].get<std::string>().starts_with(
        "apps: app key 'Bad' does not match its id 'Bad'; app 'Bad': the draft's id '' is not its key; Bad draft "))
        << answer.text;
    EXPECT_EQ(apps_store->get("demo")->draft["title"], "One");
}

// A rollback refused after its apps document replaced the instance's puts
// the instance's back: apps made and edited since stay.
TEST_F(VersionRoutes, ARefusedRollbackLeavesTheAppsAsTheyWere) {
    enum class Refusal { flow_check, flow_file };
    struct Case {
        const char* name;
        Refusal refusal;
        int status;
    };
    // The two refusals come at different stages: the first when the flow is checked, the second
    // when it is written to disk. Either way the apps must end up as they were before the request.
    const std::vector<Case> cases = {
        {"the flow does not pass its check", Refusal::flow_check, 422},
        {"flow.json cannot be written", Refusal::flow_file, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case starts with an apps store of its own; TearDown()
        // and SetUp() do the same for the engine.
        const AppsDefinitionsInUse in_use;
        const auto& apps_store = in_use.store;
        TearDown();
        SetUp();
        start();
        ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("demo", "One"), std::nullopt, "ann", {}));
        const std::uint64_t old = deploy("g");
        if (c.refusal == Refusal::flow_check) {
            // The same apps, recorded with a flow that names an undefined
            // variable.
            VersionMeta meta = versions_->meta(old).value().value();
            // The copied row keeps the other fields of `old` and gets a free number, so that the
            // two versions differ in number and flow but hold the same apps.
            meta.number = old + 10;
            ASSERT_TRUE(versions_->record(
                meta,
                pipeline::deploy::testing::flow(R"({"nodes":[{"id":"n","type":"filter","when":"${var:NOWHERE}"}]})"),
                pipeline::deploy::collect_version_definitions()));
        }
        // The state the refusal has to preserve. If the apps were not put back, `demo` would read
        // One and `extra` would be gone.
        ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("demo", "Two"), std::nullopt, "ann", {}));
        ASSERT_TRUE(apps_store->write_app(apps::testing::valid_app("extra"), std::nullopt, "ann", {}));
        const std::uint64_t live = deploy("h");

        // Empty in the flow check case, so the directory is made read-only just for the case that
        // needs the write to fail.
        std::optional<pipeline::deploy::testing::ReadOnlyDir> read_only;
        if (c.refusal == Refusal::flow_file) {
            read_only.emplace(bench_->data_dir());
            // Some accounts, such as root, can write in spite of the permission bits, so the
            // failure cannot be provoked there and the test is skipped.
            if (!read_only->ok()) GTEST_SKIP() << "the data directory cannot be made read-only here";
        }
        const std::uint64_t target = c.refusal == Refusal::flow_check ? old + 10 : old;
        const Answer answer = call("POST", "/api/versions/" + std::to_string(target) + "/rollback");
        // The directory becomes writable again right after the request, before the checks and
        // before the bench is torn down.
        read_only.reset();
        EXPECT_EQ(answer.status, c.status) << answer.text;
        // The live version is still the deploy of h, so neither the flow nor the apps moved.
        EXPECT_EQ(bench_->engine->flow_state().live()->version, live);
        ASSERT_TRUE(apps_store->get("demo"));
        EXPECT_EQ(apps_store->get("demo")->draft["title"], "Two");
        EXPECT_TRUE(apps_store->get("extra"));
    }
}

}  // namespace
}  // namespace kelm::api
