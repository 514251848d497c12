#include "sources/runtime/connector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "sources/runtime/test_adapters.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::connector {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingExecutor;

bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Schedule hooks that keep the fire of the last source registered.
ScheduleHooks keeping_the_fire(std::function<void()>& fire) {
    return {
        .add = [&fire](const std::string&, const std::string&, std::function<void()> f) -> Result<void> {
            fire = std::move(f);
            return {};
        },
        .remove = [](const std::string&) {},
    };
}

class ConnectorTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-conn-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<Connector> make(std::optional<bus::MqttConfig> mqtt = std::nullopt,
                                    secrets::MasterKeyRef key = nullptr) {
        ConnectorInputs in;
        in.master_key = [key] { return key; };
        in.connector.name = "edge";
        in.data_dir = dir_;
        in.clock = clock_;
        in.mqtt = std::move(mqtt);
        auto c = Connector::create(std::move(in));
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    static sources::kinds::RuntimeSource source(const char* json) {
        auto s = sources::kinds::read_runtime_source_text(json);
        EXPECT_TRUE(s.has_value()) << json;
        return *s;
    }
    std::string file() const {
        std::ifstream in(dir_ / "sources.runtime.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ConnectorTest, RuntimeSourcesSurviveARestart) {
    {
        auto c = make();
        ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"a","payload":{"rpm":1}})")));
        ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"b","payload":{"rpm":2}})")));
        EXPECT_TRUE(c->remove_runtime_source("inject:a"));
        EXPECT_FALSE(c->remove_runtime_source("inject:a"));
    }
    EXPECT_NE(file().find("\"name\": null"), std::string::npos) << file();
    auto c = make();
    c->restore_runtime_sources(sources::kinds::load_runtime_sources(c->runtime_sources_path()));
    const auto list = c->runtime_sources();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(sources::kinds::runtime_source_key(list[0]), "inject:b");
    const auto snap = c->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].key(), "inject:b");
    EXPECT_EQ(c->adapter_statuses()[0].id, "rt:inject:b");
}

// A file edited elsewhere while this runtime ran: the running set becomes
// the file's, sources named in both keep running as they are, and a source
// that cannot start is reported and stays listed.
TEST_F(ConnectorTest, MatchingTheFileAddsRemovesAndKeeps) {
    auto c = make();
    ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"x","payload":1})")));
    ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"y","payload":1})")));
    const std::string before = file();
    auto failed = c->match_runtime_sources({source(R"({"kind":"inject","id":"y","payload":2})"),
                                            source(R"({"kind":"inject","id":"z","payload":3})"),
                                            source(R"({"kind":"mqtt","id":"m","topic":"t"})")});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "mqtt:m");
    EXPECT_EQ(failed[0].second.message, "mqtt config required for runtime source");

    // y was replaced while this node stood by: the file's record runs.
    const auto list = c->runtime_sources();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], source(R"({"kind":"inject","id":"y","payload":2})"));
    EXPECT_EQ(sources::kinds::runtime_source_key(list[1]), "inject:z");
    EXPECT_EQ(sources::kinds::runtime_source_key(list[2]), "mqtt:m");
    std::vector<std::string> running;
    for (const auto& s : c->snapshot()) running.push_back(s.key());
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"inject:y", "inject:z"}));
    EXPECT_FALSE(c->inject("inject:x").has_value());
    EXPECT_EQ(file(), before);
    // The next save writes the file's record, not the one that ran before.
    ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"w","payload":4})")));
    EXPECT_NE(file().find(R"("payload": 2)"), std::string::npos) << file();
    EXPECT_EQ(file().find(R"("payload": 1)"), std::string::npos) << file();

    // A list naming every source as it runs changes nothing; the refused
    // one is tried again.
    const auto kept = c->snapshot();
    failed = c->match_runtime_sources(c->runtime_sources());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "mqtt:m");
    EXPECT_EQ(c->snapshot().size(), kept.size());

    // A shorter list stops what it no longer names.
    failed = c->match_runtime_sources({source(R"({"kind":"inject","id":"z","payload":3})")});
    EXPECT_TRUE(failed.empty());
    ASSERT_EQ(c->snapshot().size(), 1u);
    EXPECT_EQ(c->snapshot()[0].key(), "inject:z");
}

TEST_F(ConnectorTest, AnEtherNetIpSourceGetsAnAdapterOfItsOwn) {
    auto c = make();
    auto added = c->add_runtime_source(source(
        R"({"kind":"ethernetip","id":"plc","host":"127.0.0.1","port":1,"tags":[{"name":"Speed","alias":"speed"}]})"));
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ(added->key(), "ethernetip:plc");
    const auto statuses = c->adapter_statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].key(), "ethernetip:rt:ethernetip:plc");
}

// Queries added at run time get adapters of their own, which run them
// read-only.
TEST_F(ConnectorTest, QuerySourcesGetAdaptersWhenTheirDatabaseIsConfigured) {
    ConnectorInputs in;
    in.connector.name = "edge";
    in.data_dir = dir_;
    in.clock = clock_;
    in.clickhouse.emplace().url = "http://127.0.0.1:1";
    in.postgres.emplace().url = "postgres://u:p@127.0.0.1:1/db";
    auto pool = postgres::build_postgres_config(*in.postgres);
    ASSERT_TRUE(pool);
    in.postgres_pool = *pool;
    auto c = Connector::create(std::move(in));
    ASSERT_TRUE(c.has_value());
    for (const auto* json : {R"({"kind":"clickhouse","id":"q","query":"select 1"})",
                             R"({"kind":"postgres","id":"p","query":"select 1"})"}) {
        auto added = (*c)->add_runtime_source(source(json));
        ASSERT_TRUE(added.has_value()) << added.error().message;
    }
    const auto statuses = (*c)->adapter_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].key(), "clickhouse:rt:clickhouse:q");
    EXPECT_EQ(statuses[1].key(), "postgres:rt:postgres:p");
}

TEST_F(ConnectorTest, AddRefusals) {
    auto c = make();
    ASSERT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"a","payload":1})")));
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"kind":"inject","id":"a","payload":2})", "source 'inject:a' already exists"},
        {R"({"kind":"inject","id":" ","payload":2})", "inject source id must be non-empty"},
        {R"({"kind":"mqtt","id":"m","topic":"t"})", "mqtt config required for runtime source"},
        {R"({"kind":"postgres","id":"p","query":"select 1"})", "postgres pool required for runtime source"},
        {R"({"kind":"clickhouse","id":"q","query":"select 1"})", "clickhouse config required for runtime source"},
    };
    for (const auto& k : cases) {
        auto r = c->add_runtime_source(source(k.json));
        ASSERT_FALSE(r.has_value()) << k.json;
        EXPECT_EQ(r.error().message, k.message);
    }
    EXPECT_EQ(c->runtime_sources().size(), 1u);
}

TEST_F(ConnectorTest, CredentialHeadersAreSealedOnDiskAndOpenAfterARestart) {
    const auto key = secrets::MasterKey::from_secret("a master key of enough length");
    ASSERT_TRUE(key.has_value());
    const auto shared = std::make_shared<const secrets::MasterKey>(*key);
    const char* erp = R"({"kind":"http","id":"erp","url":"http://10.0.0.5/api",
        "headers":{"Authorization":"Bearer s3cret-token","X-Api-Key":"k-123","Accept":"application/json"}})";
    {
        auto c = make(std::nullopt, shared);
        ASSERT_TRUE(c->add_runtime_source(source(erp)));
        c->shutdown();
    }
    const std::string text = file();
    EXPECT_EQ(text.find("s3cret-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("k-123"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Accept\": \"application/json\""), std::string::npos) << text;
    EXPECT_NE(text.find("enc1:"), std::string::npos);

    auto c = make(std::nullopt, shared);
    c->restore_runtime_sources(sources::kinds::load_runtime_sources(c->runtime_sources_path()));
    ASSERT_EQ(c->runtime_sources().size(), 1u);
    EXPECT_EQ(c->runtime_sources()[0], source(erp));
    EXPECT_EQ(c->adapter_count(), 1u);

    // Another key cannot open them: the source is skipped but stays listed,
    // still sealed, so a save keeps it as it was.
    const auto other = secrets::MasterKey::from_secret("another master key, also long");
    ASSERT_TRUE(other.has_value());
    // Logged under the start-up's own target.
    core::test_support::LogCapture log("kelm_loom");
    auto wrong = make(std::nullopt, std::make_shared<const secrets::MasterKey>(*other));
    wrong->restore_runtime_sources(sources::kinds::load_runtime_sources(wrong->runtime_sources_path()));
    EXPECT_EQ(wrong->adapter_count(), 0u);
    EXPECT_TRUE(logged(log, "Skipping persisted runtime source 'http:erp': header 'Authorization': "));
    ASSERT_EQ(wrong->runtime_sources().size(), 1u);
    wrong->save_runtime_sources();
    EXPECT_EQ(file(), text);
}

// A URL that carries a password or a secret query parameter is sealed like
// a credential header; one that carries nothing secret stays readable.
TEST_F(ConnectorTest, CredentialsInAUrlAreSealedOnDiskAndOpenAfterARestart) {
    const auto key = secrets::MasterKey::from_secret("a master key of enough length");
    ASSERT_TRUE(key.has_value());
    const auto shared = std::make_shared<const secrets::MasterKey>(*key);
    const struct {
        const char* url;
        const char* secret;  // none: the URL stays in the clear
    } cases[] = {
        {"http://svc:Pa55word@10.0.0.5/api", "Pa55word"},
        {"http://10.0.0.5/api?api_key=XYZ-123&page=1", "XYZ-123"},
        {"http://10.0.0.5/api?page=1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string erp = fmt::format(R"({{"kind":"http","id":"erp","url":"{}"}})", c.url);
        {
            auto connector = make(std::nullopt, shared);
            ASSERT_TRUE(connector->add_runtime_source(source(erp.c_str())));
            connector->shutdown();
        }
        const std::string text = file();
        if (c.secret) {
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.url), std::string::npos) << text;
        }
        auto restarted = make(std::nullopt, shared);
        restarted->restore_runtime_sources(sources::kinds::load_runtime_sources(restarted->runtime_sources_path()));
        ASSERT_EQ(restarted->runtime_sources().size(), 1u);
        EXPECT_EQ(restarted->runtime_sources()[0], source(erp.c_str()));
        EXPECT_EQ(restarted->adapter_count(), 1u);
        restarted->shutdown();
        fs::remove(dir_ / "sources.runtime.json");
    }
}

TEST_F(ConnectorTest, WithoutAKeyCredentialsStayPlainWithOneWarningAndStillLoad) {
    const char* erp =
        R"({"kind":"http","id":"erp","url":"http://10.0.0.5/api","headers":{"Authorization":"Bearer t"}})";
    core::test_support::LogCapture log("kelm_loom::connector");
    {
        auto c = make();
        ASSERT_TRUE(c->add_runtime_source(source(erp)));
        c->save_runtime_sources();
        c->shutdown();
    }
    std::size_t warnings = 0;
    for (const auto& line : log.lines())
        if (line.find("No master key is loaded: credentials of runtime sources (headers, URLs) are saved in clear") !=
            std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_NE(file().find("Bearer t"), std::string::npos);

    // A file written without a key loads under a key, and is sealed at the
    // next save.
    const auto key = secrets::MasterKey::from_secret("a master key of enough length");
    ASSERT_TRUE(key.has_value());
    auto c = make(std::nullopt, std::make_shared<const secrets::MasterKey>(*key));
    c->restore_runtime_sources(sources::kinds::load_runtime_sources(c->runtime_sources_path()));
    EXPECT_EQ(c->adapter_count(), 1u);
    EXPECT_EQ(c->runtime_sources()[0], source(erp));
    c->save_runtime_sources();
    EXPECT_EQ(file().find("Bearer t"), std::string::npos);
}

// The document holds credentials in the clear when there is no key: it and
// the copy of its previous content are the service user's alone, whatever
// the umask.
TEST_F(ConnectorTest, WithoutAKeyTheDocumentAndItsBackupAreOwnerOnly) {
    auto c = make();
    const auto erp =
        source(R"({"kind":"http","id":"erp","url":"http://10.0.0.5/api","headers":{"Authorization":"Bearer t"}})");
    const mode_t old = ::umask(0);
    const bool added = c->add_runtime_source(erp).has_value();
    c->save_runtime_sources();  // the second save leaves the first one's content in the backup
    ::umask(old);
    ASSERT_TRUE(added);
    for (const fs::path& p : {c->runtime_sources_path(), fs::path(c->runtime_sources_path().string() + ".bak")}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 077, 0u) << p;
    }
}

// The first save's rename onto the document waits until the test lets it
// go; every other call is the system's.
class HeldFirstRename : public core::FileOps {
public:
    int rename(const char* from, const char* to) override {
        {
            std::unique_lock lock(mu_);
            if (!held_once_) {
                held_once_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return let_go_; });
            }
        }
        return core::FileOps::rename(from, to);
    }
    void wait_held() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return held_once_; });
    }
    void let_go() {
        std::lock_guard lock(mu_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool held_once_ = false;
    bool let_go_ = false;
};

// Two requests add at once and the first one's save reaches the disk last:
// the document must still list both, not the older list of that save.
TEST_F(ConnectorTest, ASaveThatReachesTheDiskLastStillWritesTheNewestList) {
    HeldFirstRename ops;
    ConnectorInputs in;
    in.master_key = [] { return secrets::MasterKeyRef(); };
    in.connector.name = "edge";
    in.data_dir = dir_;
    in.clock = clock_;
    in.runtime_sources_ops = &ops;
    auto c = Connector::create(std::move(in));
    ASSERT_TRUE(c.has_value());
    std::thread first(
        [&] { EXPECT_TRUE((*c)->add_runtime_source(source(R"({"kind":"inject","id":"a","payload":1})"))); });
    ops.wait_held();
    std::mutex mu;
    std::condition_variable changed;
    bool second_done = false;
    std::thread second([&] {
        EXPECT_TRUE((*c)->add_runtime_source(source(R"({"kind":"inject","id":"b","payload":1})")));
        std::lock_guard lock(mu);
        second_done = true;
        changed.notify_all();
    });
    {
        // The second save waits behind the first; a writer that does not
        // wait is done well within this and shows the fault.
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
    }
    ops.let_go();
    first.join();
    second.join();
    std::string saved;
    for (const auto& s : sources::kinds::load_runtime_sources((*c)->runtime_sources_path()))
        saved += sources::kinds::runtime_source_key(s) + " ";
    EXPECT_EQ(saved, "inject:a inject:b ");
}

// An adapter whose stop holds until the test lets it go; what happens is
// written down in order.
struct StopGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> events;
    void note(std::string event) {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
        cv.notify_all();
    }
    void let_go() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    bool wait_for(const std::string& event) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
};

class GatedAdapter : public sources::SourceAdapter {
public:
    explicit GatedAdapter(std::shared_ptr<StopGate> gate) : gate_(std::move(gate)) {}
    std::string name() const override { return "rt:inject:x"; }
    Result<void> start() override { return {}; }
    Result<void> stop() override {
        gate_->note("stop-begin");
        std::unique_lock lock(gate_->mu);
        gate_->cv.wait(lock, [&] { return gate_->open; });
        gate_->events.push_back("stop-end");
        return {};
    }
    Result<sources::Records> poll() override { return sources::Records{}; }
    sources::AdapterDescriptor descriptor() const override {
        return sources::AdapterStatus{"inject", "x", true, std::nullopt, std::nullopt, 0};
    }
    std::vector<sources::DeviceDescriptor> device_descriptors() const override {
        return {sources::AdapterStatus{"inject", "x", true, std::nullopt, std::nullopt, 0}};
    }

private:
    std::shared_ptr<StopGate> gate_;
};

TEST_F(ConnectorTest, AnAddWaitsForTheRemovalOfItsKeyToStop) {
    auto gate = std::make_shared<StopGate>();
    ConnectorInputs in;
    in.master_key = [] { return secrets::MasterKeyRef(); };
    in.connector.name = "edge";
    in.data_dir = dir_;
    in.clock = clock_;
    in.runtime_factory = [gate](const sources::kinds::RuntimeSource&)
        -> Result<std::unique_ptr<sources::SourceAdapter>> {
        gate->note("build");
        return std::make_unique<GatedAdapter>(gate);
    };
    auto c = Connector::create(std::move(in));
    ASSERT_TRUE(c.has_value());
    const auto x = source(R"({"kind":"inject","id":"x","payload":1})");
    ASSERT_TRUE((*c)->add_runtime_source(x));
    std::thread removing([&] { EXPECT_TRUE((*c)->remove_runtime_source("inject:x")); });
    ASSERT_TRUE(gate->wait_for("stop-begin"));
    std::thread adding([&] { EXPECT_TRUE((*c)->add_runtime_source(x)); });
    {
        // An add that does not wait builds its adapter well within this.
        std::unique_lock lock(gate->mu);
        gate->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return gate->events.size() > 2; });
    }
    gate->let_go();
    removing.join();
    adding.join();
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->events, (std::vector<std::string>{"build", "stop-begin", "stop-end", "build"}));
}

// A removal whose loop is stuck handing a record to a full flow answers at
// its stop bound and holds up no other change of the sources; its key stays
// busy until that loop ends.
TEST_F(ConnectorTest, ARemovalStuckOnAFullFlowAnswersAtItsBoundAndKeepsItsKeyBusy) {
    auto c = make();
    auto engine = std::make_shared<RecordingExecutor>();
    engine->hold(true);
    c->set_executor(engine);
    c->start();
    const auto stuck =
        source(R"({"kind":"inject","id":"p","payload":{"status":{"state":"running"}},"interval_ms":10})");
    ASSERT_TRUE(c->add_runtime_source(stuck));
    ASSERT_TRUE(engine->wait_for_waiting(1));

    auto removing = std::async(std::launch::async, [&] { return c->remove_runtime_source("inject:p"); });
    ASSERT_TRUE(clock_->wait_for_waiters(1));  // the stop, waiting for the loop
    clock_->advance(10'000);
    const bool answered = removing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) engine->hold(false);
    ASSERT_TRUE(answered) << "the removal waited for the flow";
    EXPECT_TRUE(removing.get());

    const auto again = c->add_runtime_source(stuck);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "source 'inject:p' is busy; try again");
    EXPECT_TRUE(c->add_runtime_source(source(R"({"kind":"inject","id":"q","payload":1})")));

    engine->hold(false);
    Result<sources::SourceStatus> added = again;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!added && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        added = c->add_runtime_source(stuck);
    }
    EXPECT_TRUE(added) << added.error().message;
}

TEST_F(ConnectorTest, ModbusRuntimeSourcesRunOnTheirOwnAdapter) {
    auto c = make();
    auto added = c->add_runtime_source(
        source(R"({"kind":"modbus","id":"press","host":"127.0.0.1","port":1,"registers":[{"address":0,"name":"a"}]})"));
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ(added->key(), "modbus:press");
    auto refused = c->add_runtime_source(source(R"({"kind":"modbus","id":"bad","host":"h"})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "modbus device 'bad' has no registers");
}

TEST_F(ConnectorTest, RuntimeMqttSourceGetsItsOwnAdapter) {
    bus::MqttConfig mqtt;
    mqtt.enabled = true;
    mqtt.url = "mqtt://127.0.0.1:1";  // nothing listens: the link retries in the background
    auto c = make(mqtt);
    auto added = c->add_runtime_source(source(R"({"kind":"mqtt","id":"m","topic":"plant/#"})"));
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ(added->key(), "mqtt:m");
    EXPECT_EQ(c->adapter_count(), 1u);
}

TEST_F(ConnectorTest, RestoreSkipsAFailingSourceButKeepsItListed) {
    auto c = make();
    c->restore_runtime_sources(
        {source(R"({"kind":"mqtt","id":"m","topic":"t"})"), source(R"({"kind":"inject","id":"b","payload":1})")});
    EXPECT_EQ(c->adapter_count(), 1u);
    EXPECT_EQ(c->runtime_sources().size(), 2u);
}

TEST_F(ConnectorTest, InjectReachesTheExecutor) {
    auto c = make();
    ASSERT_TRUE(c->add_runtime_source(source(
        R"({"kind":"inject","id":"t","payload":{"machine":{"id":"m7"},"source":"test","status":{"state":"running"},"timestamp":"2024-01-01T00:00:00Z"}})")));
    EXPECT_EQ(c->inject("inject:t").error().message, "pipeline executor not installed");
    auto engine = std::make_shared<RecordingExecutor>();
    c->set_executor(engine);
    auto r = c->inject("inject:t");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto got = engine->records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].machine.id, "m7");
    for (const char* key : {"inject:nope", "http:t", "t"}) {
        auto e = c->inject(key);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message, fmt::format("'{}' is not an inject source", key));
    }
    // A record the flow did not take fails the inject with the reason.
    engine->refuse("record dropped: the lane stayed full");
    auto dropped = c->inject("inject:t");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().message, "record dropped: the lane stayed full");
}

// An inject through the API counts in the source's status like a timed
// fire, and a payload without a timestamp carries the time of each fire
// rather than one frozen when the source was added.
TEST_F(ConnectorTest, InjectMovesTheStatusAndStampsEachFire) {
    auto c = make();
    ASSERT_TRUE(c->add_runtime_source(
        source(R"({"kind":"inject","id":"p7","payload":{"status":{"state":"running"}}})")));
    ASSERT_TRUE(c->add_runtime_source(source(
        R"({"kind":"inject","id":"fixed","payload":{"machine":{"id":"f"},"status":{"state":"idle"},"timestamp":"2024-01-01T00:00:00Z"}})")));
    auto engine = std::make_shared<RecordingExecutor>();
    c->set_executor(engine);
    const auto status_of = [&](const std::string& key) {
        for (const auto& s : c->snapshot())
            if (s.key() == key) return s;
        ADD_FAILURE() << "no status for " << key;
        return sources::SourceStatus{};
    };
    EXPECT_EQ(status_of("inject:p7").data_points, 0u);
    EXPECT_FALSE(status_of("inject:p7").last_read.has_value());

    const auto fire = [&](const char* key) {
        auto r = c->inject(key);
        ASSERT_TRUE(r.has_value()) << key << ": " << r.error().message;
    };
    const std::int64_t first = clock_->wall_ms();
    fire("inject:p7");
    clock_->advance(5'000);
    fire("inject:p7");
    fire("inject:fixed");

    const auto got = engine->records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].timestamp, core::Instant::from_unix_millis(first));
    EXPECT_EQ(got[1].timestamp, core::Instant::from_unix_millis(first + 5'000));
    EXPECT_EQ(got[0].source, "inject");
    EXPECT_EQ(got[0].machine.id, "p7");
    EXPECT_EQ(got[2].machine.id, "f");
    EXPECT_EQ(core::format_rfc3339(got[2].timestamp), "2024-01-01T00:00:00Z");

    const auto p7 = status_of("inject:p7");
    EXPECT_EQ(p7.data_points, 2u);
    EXPECT_EQ(p7.last_read, core::format_rfc3339(core::Instant::from_unix_millis(first + 5'000)));
    EXPECT_EQ(status_of("inject:fixed").data_points, 1u);
}

// An inject answers once its read is done, and the source is free again by
// then: one fired right after it is never told the source is busy.
TEST_F(ConnectorTest, AnInjectRightAfterAnotherIsNeverBusy) {
    auto c = make();
    ASSERT_TRUE(c->add_runtime_source(
        source(R"({"kind":"inject","id":"p7","payload":{"status":{"state":"running"}}})")));
    auto engine = std::make_shared<RecordingExecutor>();
    c->set_executor(engine);
    for (int i = 0; i < 500; ++i) {
        auto r = c->inject("inject:p7");
        ASSERT_TRUE(r.has_value()) << "inject " << i << ": " << r.error().message;
    }
    EXPECT_EQ(engine->records().size(), 500u);
}

// A scheduled inject source fires when the scheduler fires it, with the time
// of each fire; the poll its loop makes as it starts is no fire time.
TEST_F(ConnectorTest, AScheduledInjectFiresAtEachFireTimeOfItsSchedule) {
    std::function<void()> fire;
    auto c = make();
    // The clock jumps five minutes at a time, and the loop may still wait for
    // a read then (its own first one, or the last fire's, on a slow machine):
    // a read deadline past all the jumps lets no read time out in test time.
    c->timing().set_read_timeout_ms(24 * 3'600'000);
    c->set_schedule_hooks(keeping_the_fire(fire));
    auto engine = std::make_shared<RecordingExecutor>();
    c->set_executor(engine);
    c->start();
    ASSERT_TRUE(c->add_runtime_source(
        source(R"({"kind":"inject","id":"tick","payload":{"status":{"state":"running"}},"schedule":"*/5 * * * *"})")));
    ASSERT_TRUE(fire);
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    EXPECT_TRUE(engine->records().empty());

    constexpr std::int64_t kFiveMinutes = 300'000;
    std::vector<core::Instant> fired;
    for (std::size_t i = 1; i <= 3; ++i) {
        clock_->advance(kFiveMinutes - clock_->wall_ms() % kFiveMinutes);
        fired.push_back(core::Instant::from_unix_millis(clock_->wall_ms()));
        fire();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (engine->records().size() < i && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(engine->records().size(), i);
    }
    std::vector<core::Instant> stamped;
    for (const auto& r : engine->records()) stamped.push_back(r.timestamp);
    EXPECT_EQ(stamped, fired);
}

// A cron fire already on its way when its source goes must find nothing,
// whichever way the source went.
TEST_F(ConnectorTest, ACronFireAfterItsSourceIsGoneTouchesNothing) {
    const struct {
        const char* way;
        std::function<void(std::unique_ptr<Connector>&)> remove;
    } cases[] = {
        {"removed through the API", [](auto& c) { EXPECT_TRUE(c->remove_runtime_source("inject:tick")); }},
        {"no longer in the file", [](auto& c) { EXPECT_TRUE(c->match_runtime_sources({}).empty()); }},
        {"the runtime ended", [](auto& c) { c.reset(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.way);
        std::function<void()> fire;
        auto c = make();
        c->set_schedule_hooks(keeping_the_fire(fire));
        ASSERT_TRUE(
            c->add_runtime_source(source(R"({"kind":"inject","id":"tick","payload":1,"schedule":"*/5 * * * *"})")));
        ASSERT_TRUE(fire);
        k.remove(c);
        fire();
    }
}

}  // namespace
}  // namespace kelm::connector
