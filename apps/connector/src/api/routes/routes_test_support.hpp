// The route groups' test helpers: a `HealthSource` and `HaView` whose
// answers the tests set field by field; the router over identity stores in a
// fresh directory; and the sign-in fixture: those stores, a loopback identity
// provider with one RS256 key, a provider client on a clock the test moves,
// and the router around them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/api_test_support.hpp"
#include "api/health_source.hpp"
#include "api/routes/routes.hpp"
#include "api/signin_cookies.hpp"
#include "core/blocking_pool.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/machine_record.hpp"
#include "http/http_server.hpp"
#include "iam/oidc/oidc_test_support.hpp"
#include "iam/request_text.hpp"
#include "engine/dead_letters/replay_claims.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "flow/store/pipeline_store_test_support.hpp"
#include "printer/drivers/printer_driver_factory.hpp"
#include "printer/registry/load_printers.hpp"
#include "secrets/secrets_test_support.hpp"
#include "sources/runtime/connector.hpp"

namespace kelm::api::testing {

// A machine record of `machine`, stamped at a fixed instant, as a source
// would publish it on the live hub.
inline core::CanonicalMachineData machine_record(const std::string& machine) {
    core::CanonicalMachineData r;
    r.machine.id = machine;
    r.source = "test";
    r.timestamp = core::Instant::from_unix_millis(1'767'261'600'000);
    return r;
}

// A connector runtime without sources over `data_dir`, whose hub holds 256
// records: what the live routes stream from.
inline std::shared_ptr<connector::Connector> idle_connector(const std::filesystem::path& data_dir) {
    connector::ConnectorInputs in;
    in.connector.name = "edge";
    in.data_dir = data_dir;
    in.hub = std::make_shared<connector::DataHub>(256);
    auto created = connector::Connector::create(std::move(in));
    EXPECT_TRUE(created) << created.error().chain();
    return created ? std::shared_ptr<connector::Connector>(std::move(*created)) : nullptr;
}

struct FakeHa : HaView {
    HaStatus fields;
    bool leader() const override { return fields.leader_flag; }
    bool serving() const override { return fields.serving; }
    HaStatus status() const override { return fields; }
};

struct FakeHealth : HealthSource {
    std::string name_ = "line-7";
    bool running_ = true;
    std::vector<AdapterHealth> adapters;
    PollerHealth poller;
    PushQueueHealth queue;
    std::vector<SinkHealth> sinks;
    std::optional<PushBacklog> backlog;
    bool durable = false;
    std::int64_t waiting = 0;
    std::optional<EngineCounters> engine_;
    std::shared_ptr<FakeHa> ha_;
    std::optional<nlohmann::json> opcua;
    bool has_report_builder = true;
    mutable int locks_taken = 0;

    std::shared_ptr<void> read_lock() const override {
        ++locks_taken;
        return nullptr;
    }
    std::string name() const override { return name_; }
    bool running() const override { return running_; }
    std::size_t adapter_count() const override { return adapters.size(); }
    std::vector<AdapterHealth> adapter_statuses() const override { return adapters; }
    PollerHealth poller_status() const override { return poller; }
    PushQueueHealth push_queue_status() const override { return queue; }
    std::vector<SinkHealth> sink_statuses() const override { return sinks; }
    std::optional<PushBacklog> push_backlog() const override { return backlog; }
    bool durable_queue() const override { return durable; }
    std::int64_t waiting_records() const override { return waiting; }
    std::optional<EngineCounters> engine() const override { return engine_; }
    std::shared_ptr<const HaView> ha() const override { return ha_; }
    std::optional<nlohmann::json> opcua_server_status() const override { return opcua; }
    std::optional<nlohmann::json> health_report(const HealthReportInputs& in) const override {
        if (!has_report_builder) return std::nullopt;
        return nlohmann::json{{"name", in.name},
                              {"running", in.running},
                              {"adapters", in.adapters.size()},
                              {"backlog", in.backlog ? nlohmann::json(in.backlog->depth) : nlohmann::json(nullptr)}};
    }
};

// The router over identity stores in a fresh directory, called with the
// API token.
class IdentityRoutesTest : public iam::testing::StoresFixture {
protected:
    void SetUp() override {
        StoresFixture::SetUp();
        RouterOptions options;
        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        security->iam->api_token = kToken;
        security->iam->stores = stores_;
        options.security = security;
        options.state = std::make_shared<ApiStateData>();
        router_ = routes::build_router(std::move(options));
    }
    void TearDown() override {
        router_.reset();
        StoresFixture::TearDown();
    }
    http::Response call(std::string method, std::string target, std::string body = {}) {
        std::vector<http::Header> headers = {bearer()};
        if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
        auto request = make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
        return exchange(*router_, request).response;
    }

    std::shared_ptr<Router> router_;
};

using iam::testing::FakeProvider;
using iam::testing::RsaSigner;

// The identity store stamps sessions with the system clock; the provider
// client's clock starts there and moves only when a case moves it.
inline const std::int64_t kT0 = core::Instant::now().unix_millis();

inline std::string header_or_none(const http::Response& r, std::string_view name) {
    auto h = find_header(r.headers, name);
    return h ? std::string(*h) : std::string("<none>");
}

// The Retry-After header of an answer, or "<none>".
inline std::string retry_after(const boost::beast::http::response<boost::beast::http::string_body>& r) {
    auto it = r.find("retry-after");
    return it == r.end() ? std::string("<none>") : std::string(it->value());
}

inline std::vector<std::string> set_cookies(const http::Response& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers)
        if (http::header_name_equals(h.name, "set-cookie")) out.push_back(h.value);
    return out;
}

// The decoded pairs of a query text, in order.
inline std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace_back(iam::decode_query_value(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : iam::decode_query_value(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

inline std::string pair_value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "<absent>";
}

// What a started login left in the browser and at the provider.
struct Started {
    http::Response reply;
    std::string state;
    std::string nonce;
    std::string challenge;
};

// Public members: the refusal table's steps reach them through a reference.
class SigninTest : public ::testing::Test {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kelm-signin-" + iam::random_token(9));
        std::filesystem::create_directories(dir_);
        auto stores = iam::open_identity_stores(dir_, nullptr);
        ASSERT_TRUE(stores) << stores.error().chain();
        stores_ = *stores;
        provider_.serve_standard({&signer_});
        oidc_.issuer = provider_.base();
        oidc_.client_id = "kelm";
        oidc_.client_secret = "secret";
        oidc_.role_claim = "roles";
        oidc_.role_map = {{"kelm-admin", "admin"}, {"kelm-viewer", "viewer"}};
        oidc_.require_mfa_for_admin = true;
        build();
    }
    void TearDown() override {
        router_.reset();
        security_.reset();
        stores_ = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // (Re)builds the security state and router from oidc_ and auth_, with
    // the router's runner and the state's pool for calls to peers (unset:
    // both inline).
    void build(bool with_oidc = true, BlockingRunner blocking = {},
               std::weak_ptr<core::BlockingPool> peer_calls = {}) {
        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        security->iam->api_token = testing::kToken;
        security->iam->stores = stores_;
        security->iam->auth = auth_;
        if (with_oidc) {
            security->iam->auth.oidc = oidc_;
            auto client = iam::OidcClient::create(oidc_, [n = now_] { return n->load(); });
            ASSERT_TRUE(client) << client.error().chain();
            security->iam->oidc = *client;
        }
        security_ = security;
        RouterOptions options;
        options.security = security;
        options.blocking = std::move(blocking);
        options.state = std::make_shared<ApiStateData>();
        options.state->peer_calls = std::move(peer_calls);
        router_ = routes::build_router(std::move(options));
    }
    http::Response get(const std::string& target, std::vector<http::Header> headers = {}) {
        auto request = make_request("GET", target, std::move(headers));
        return exchange(*router_, request).response;
    }
    Started login(const std::string& query = "", std::vector<http::Header> headers = {}) {
        Started s;
        s.reply = get("/api/auth/oidc/login" + query, std::move(headers));
        const std::string location = header_or_none(s.reply, "location");
        const auto pairs = query_pairs(std::string_view(location).substr(location.find('?') + 1));
        s.state = pair_value(pairs, "state");
        s.nonce = pair_value(pairs, "nonce");
        s.challenge = pair_value(pairs, "code_challenge");
        return s;
    }
    nlohmann::json claims(const Started& s, nlohmann::json extra = nlohmann::json::object()) const {
        nlohmann::json c = {{"iss", provider_.base()},          {"aud", "kelm"},           {"sub", "user-1"},
                            {"exp", now_->load() / 1000 + 300}, {"nonce", s.nonce},        {"name", "Ana"},
                            {"email", "ana@example.com"},       {"roles", {"kelm-viewer"}}};
        c.update(extra);
        return c;
    }
    void token_reply(const nlohmann::json& claims, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json reply = {{"id_token", signer_.sign(claims)}, {"token_type", "Bearer"}};
        reply.update(extra);
        provider_.set_json("/token", reply);
    }
    http::Response callback(const std::string& query, const std::optional<std::string>& state_cookie) {
        std::vector<http::Header> headers;
        if (state_cookie) headers.push_back({"Cookie", std::string(kStateCookie) + "=" + *state_cookie});
        return get("/api/auth/oidc/callback" + query, std::move(headers));
    }
    http::Response finish(const Started& s) { return callback("?code=c1&state=" + s.state, s.state); }

    std::vector<nlohmann::json> logins() {
        iam::AuditFilter filter;
        filter.action = "auth.login";
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<nlohmann::json>{};
    }

    std::filesystem::path dir_;
    iam::IdentityStores stores_;
    FakeProvider provider_;
    RsaSigner signer_{"k1"};
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kT0);
    iam::OidcConfig oidc_;
    iam::AuthConfig auth_;
    std::shared_ptr<ApiSecurity> security_;
    std::shared_ptr<Router> router_;
};
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline nlohmann::json parse(std::string_view text) {
    auto value = core::parse_json_text(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : nlohmann::json();
}

class BenchSlots final : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> engine;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return engine; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>& e) const override {
        return e ? e->flow_state().release_manager() : nullptr;
    }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return services; }
    std::shared_ptr<pipeline::dead_letters::ReplayClaims> replay_claims() const override { return claims; }
    std::shared_ptr<pipeline::dead_letters::ReplayClaims> claims = pipeline::dead_letters::ReplayClaims::create();
};

inline pipeline::ReleaseSettings protected_prod() {
    pipeline::ReleaseSettings settings;
    settings.environment = release::EnvironmentConfig{"prod", std::nullopt, true};
    return settings;
}

// The router behind the real HTTP server on a loopback socket, over a real
// engine with a version store on real files (or none), with Beast clients.
class EngineOverHttp : public iam::testing::StoresFixture {
protected:
    void start(std::optional<pipeline::ReleaseSettings> release = pipeline::ReleaseSettings{},
               bool with_engine = true) {
        bench_ = std::make_unique<pipeline::deploy::testing::DeployBench>(std::move(release));
        bench_->load();
        auto slots = std::make_shared<BenchSlots>();
        if (with_engine) {
            slots->engine = bench_->engine;
            slots->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_->services);
        }
        serve(std::move(slots));
    }
    // The router over `slots` behind the real server.
    void serve(std::shared_ptr<const EngineSlots> slots) {
        RouterOptions options = router_options();
        options.security->iam->stores = stores_;
        options.state->engine = slots;
        if (!trusted_proxies_.empty() || is_public_mock_ || clock_) {
            auto security = std::make_shared<ApiSecurity>(*options.security);
            if (!trusted_proxies_.empty())
                security->trusted_proxies = core::IpBlockList::parse(trusted_proxies_, "auth.trusted_proxies").value();
            security->is_public_mock = is_public_mock_;
            security->clock = clock_;
            options.security = std::move(security);
        }
        state_ = options.state;
        options.blocking = [this](std::function<void()> work) { asio::post(pool_, std::move(work)); };
        router_ = routes::build_router(std::move(options));
        auto bound = http::HttpServer::bind(io_, "127.0.0.1:0", router_);
        ASSERT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }
    void SetUp() override { StoresFixture::SetUp(); }
    void TearDown() override {
        if (server_) {
            server_->shutdown();
            server_->wait(2s);
        }
        // The engine's runtime ends its sessions while the server's still runs.
        bench_.reset();
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        pool_.join();
        StoresFixture::TearDown();
    }

    // A named token of `role`, for callers other than the configured one.
    std::string token_for(const std::string& name, iam::Role role) {
        auto made = store().create_token(name, role, "test", std::nullopt);
        EXPECT_TRUE(made) << made.error().message;
        return made ? made->plain : std::string();
    }

    bhttp::response<bhttp::string_body> call(bhttp::verb verb, const std::string& target, std::string body = {},
                                             const std::string& token = kToken) {
        asio::io_context client;
        tcp::socket s(client);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        bhttp::request<bhttp::string_body> req{verb, target, 11};
        req.set(bhttp::field::host, host_);
        req.set(bhttp::field::authorization, "Bearer " + token);
        if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
        bhttp::write(s, req);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buffer, res);
        return res;
    }

    std::unique_ptr<websocket::stream<tcp::socket>> open_socket(asio::io_context& client,
                                                                std::string_view path = "/api/ws/flow",
                                                                const std::string& token = kToken) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(client);
        ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        ws->handshake(host_, std::string(path) + "?token=" + token);
        return ws;
    }

    static nlohmann::json next_message(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return parse(beast::buffers_to_string(buffer.data()));
    }

    static std::string put_body(std::string_view doc, std::optional<std::uint64_t> if_version) {
        nlohmann::json body{{"flow", parse(doc)}};
        if (if_version) body["if_version"] = *if_version;
        return core::to_json_text(body);
    }

    std::unique_ptr<pipeline::deploy::testing::DeployBench> bench_;
    // auth.trusted_proxies of the served router; set before serving.
    std::vector<std::string> trusted_proxies_;
    // The served router's public-mock pass; set before serving.
    std::function<bool(std::string_view)> is_public_mock_;
    // The served router's clock of sessions and token expiry, Unix
    // milliseconds; unset: the system clock. Set before serving.
    std::function<std::int64_t()> clock_;
    ApiState state_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    asio::thread_pool pool_{2};
    std::shared_ptr<Router> router_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    std::string host_;
};

// The router behind the real server over an engine whose routes the test
// wires by hand (node doubles that pass, fail, retry or wait), with a real
// pipeline_traces.db for its dead letters and sink gauges the test sets.
class FlowOverHttp : public EngineOverHttp {
protected:
    struct Gauges : pipeline::executor::SinkGauges {
        std::atomic<std::int64_t> push_retry_ms{-1};
        std::optional<std::chrono::milliseconds> push_full_retry_in() const override {
            const auto ms = push_retry_ms.load();
            if (ms < 0) return std::nullopt;
            return std::chrono::milliseconds(ms);
        }
        bool clickhouse_full() const override { return false; }
        bool postgres_full() const override { return false; }
    };

    void SetUp() override {
        EngineOverHttp::SetUp();
        auto opened = pipeline::store::TraceStore::open(
            (dir_ / "pipeline_traces.db").string(), nullptr, 0.0,
            [this](std::function<void()> work) { asio::post(store_pool_, std::move(work)); });
        ASSERT_TRUE(opened) << opened.error().chain();
        traces_ = std::move(*opened);
        runtime_ = std::make_unique<pipeline::executor::testing::Runtime>(2);
        engine_ = pipeline::PipelineExecutor::create(pipeline::ExecutorParts{
            .runtime = runtime_->executor(),
            .runner = pipeline::executor::make_invocation_runner(pipeline::executor::testing::with_stats()),
            .traces = traces_,
            .gauges = gauges_});
        auto slots = std::make_shared<BenchSlots>();
        slots->engine = engine_;
        serve(slots);
    }
    void TearDown() override {
        // The server first, so no request reaches the engine as it closes;
        // the store pool's last completions post to the engine's runtime.
        EngineOverHttp::TearDown();
        if (engine_) EXPECT_TRUE(pipeline::executor::testing::close_and_drain(*engine_));
        store_pool_.join();
        runtime_.reset();
    }

    // Installs routes by match key.
    void install(std::vector<std::pair<std::string, pipeline::executor::testing::PipelineBuilder>> routes) {
        pipeline::executor::PipelineMap map;
        for (auto& [key, builder] : routes) {
            builder.key(key);
            map.emplace(key, builder.build());
        }
        engine_->install_pipelines(std::move(map));
    }

    // Parks a letter at once; its id.
    std::int64_t park(const pipeline::store::NewDeadLetter& letter) {
        auto db = traces_->connection().lock_ignoring_poison();
        auto id =
            pipeline::store::DeadLetterStore::insert(db, pipeline::store::DeadLetterStore::prepare(letter, nullptr));
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    pipeline::store::DeadLetterStore letters() const { return pipeline::store::DeadLetterStore(traces_); }

    secrets::testing::TempDir dir_;
    asio::thread_pool store_pool_{2};
    std::shared_ptr<pipeline::store::TraceStore> traces_;
    std::unique_ptr<pipeline::executor::testing::Runtime> runtime_;
    std::shared_ptr<Gauges> gauges_ = std::make_shared<Gauges>();
    std::shared_ptr<pipeline::PipelineExecutor> engine_;
};

// Printers over the real drivers: their workers on a runtime of their own,
// the job log and the run-time printers file in a fresh directory, the
// registry published in its slot for as long as the bench lives.
class PrinterBench {
public:
    explicit PrinterBench(const std::vector<printer::PrinterConfig>& configured, bool with_job_log = true) {
        if (with_job_log) {
            auto opened = printer::JobLog::open((dir / "printer_jobs.db").string(), nullptr);
            EXPECT_TRUE(opened) << opened.error().chain();
            if (opened) job_log = std::move(*opened);
        }
        registry = printer::load_printer_registry(configured, runtime_file(), job_log, io.get_executor(),
                                                  pool.get_executor(), &printer::drivers::make_printer_driver);
        printer::set_printer_registry(registry);
        thread = std::thread([this] { io.run(); });
    }
    PrinterBench(const PrinterBench&) = delete;
    ~PrinterBench() {
        printer::set_printer_registry(nullptr);
        registry.reset();
        work.reset();
        io.stop();
        thread.join();
        pool.join();
    }
    std::filesystem::path runtime_file() const { return dir / "printers.runtime.json"; }

    secrets::testing::TempDir dir;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{2};
    printer::JobLogRef job_log;
    std::shared_ptr<printer::PrinterRegistry> registry;
    std::thread thread;
};

// A zebra printer on a loopback port, read through the API's own reader;
// `extra` adds or replaces members of its definition.
inline printer::PrinterConfig zebra_printer(const std::string& id, std::uint16_t port,
                                            const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json def{{"id", id},
                       {"transport", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}},
                       {"protocol", "zebra"},
                       {"timeout_ms", 400},
                       {"connect_timeout_ms", 400}};
    def.update(extra);
    auto config = printer::PrinterConfig::from_json_value(def);
    EXPECT_TRUE(config) << config.error().chain();
    return config.value_or(printer::PrinterConfig{});
}

}  // namespace kelm::api::testing
