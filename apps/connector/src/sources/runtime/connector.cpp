// Construction of the runtime, its start and shutdown, the executor slot and
// the status views health reads.
#include "sources/runtime/connector.hpp"

#include "core/module_logger.hpp"
#include "core/thread_start.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sources/runtime/inject_adapter.hpp"
#include "net/http_client.hpp"
#include "secrets/master_key.hpp"
#include "sources/kinds/runtime_adapters.hpp"
#include "sources/mqtt/mqtt_adapter.hpp"
#include "sources/sql/clickhouse_source.hpp"
#include "sources/sql/postgres_source.hpp"

namespace kelm::connector {

namespace {

// Turns a run-time source into its adapter by trying each kind in turn. All settings are captured
// by value, so the returned function stays usable after this call and can build many adapters.
RuntimeAdapterFactory default_factory(std::shared_ptr<Clock> clock, std::optional<bus::MqttConfig> mqtt,
                                      std::optional<postgres::ClickHouseConfig> clickhouse,
                                      std::optional<postgres::PgPool> pool, bool allow_private) {
    const bool has_mqtt = mqtt.has_value();
    const bool has_clickhouse = clickhouse.has_value();
    const bool has_postgres = pool.has_value();
    return [clock, mqtt, has_mqtt, has_clickhouse, has_postgres, clickhouse, pool, allow_private](
               const sources::kinds::RuntimeSource& source) -> Result<std::unique_ptr<sources::SourceAdapter>> {
        if (const auto* inject = std::get_if<sources::kinds::InjectSource>(&source))
            return std::make_unique<InjectAdapter>(*inject, clock);
        auto polled = sources::kinds::build_runtime_adapter(source, allow_private);
        // Three results are told apart here: an error is returned as it is, a built adapter is
        // returned, and a success holding null means that builder does not make this kind, so the
        // checks below go on.
        if (!polled || *polled) return polled;
        const auto kind = sources::kinds::runtime_source_kind(source);
        // Each settings check must stay ahead of the branch that dereferences the matching
        // optional, since reading an empty one is undefined. The check goes by the kind string and
        // the branch by the variant's type, so the two must agree for every source.
        if (kind == "mqtt" && !has_mqtt) return fail("mqtt config required for runtime source");
        if (const auto* subscription = std::get_if<bus::MqttSubscription>(&source))
            return std::make_unique<sources::mqtt::MqttAdapter>(sources::kinds::runtime_adapter_name(source), *mqtt,
                                                                std::vector{*subscription});
        if (kind == "postgres" && !has_postgres) return fail("postgres pool required for runtime source");
        if (kind == "clickhouse" && !has_clickhouse) return fail("clickhouse config required for runtime source");
        // Queries added at run time come from API callers: the database is
        // asked to refuse writes.
        if (const auto* q = std::get_if<postgres::ClickHouseQuery>(&source)) {
            auto client = net::http_client();
            if (!client) return fail(client.error());
            std::vector<sources::sql::SqlQueryState> queries;
            queries.push_back(sources::sql::make_query_state("clickhouse", *q));
            return std::make_unique<sources::sql::ClickHouseAdapter>(sources::kinds::runtime_adapter_name(source),
                                                                     *clickhouse, std::move(queries), *client,
                                                                     sources::sql::ClickHouseRunOptions{true});
        }
        if (const auto* q = std::get_if<postgres::PostgresQuery>(&source)) {
            std::vector<sources::sql::SqlQueryState> queries;
            queries.push_back(sources::sql::make_postgres_query_state(*q));
            return std::make_unique<sources::sql::PostgresAdapter>(sources::kinds::runtime_adapter_name(source),
                                                                   std::move(queries), *pool, true);
        }
        // A kind that no branch above handles ends as an error, so a caller never gets a success
        // holding a null adapter from here.
        return fail(fmt::format("{} sources are not available in this build", kind));
    };
}

}  // namespace

// Moves what it needs out of `in`. Members are initialised in the order the class declares them:
// `config_` must stay ahead of `timing_`, and `data_dir_` ahead of `runtime_sources_path_`,
// because the later ones read the earlier.
Connector::Connector(ConnectorInputs& in)
    : config_(std::move(in.connector)),
      data_dir_(std::move(in.data_dir)),
      mqtt_(std::move(in.mqtt)),
      clickhouse_(std::move(in.clickhouse)),
      postgres_(std::move(in.postgres)),
      hub_(in.hub ? std::move(in.hub) : std::make_shared<DataHub>()),
      clock_(in.clock ? std::move(in.clock) : std::make_shared<SystemClock>()),
      master_key_(in.master_key ? std::move(in.master_key)
                                : std::function<secrets::MasterKeyRef()>(&secrets::master_key)),
      timing_(std::make_shared<PollTiming>(config_.poll_interval_ms, config_.adapter_read_timeout_ms)),
      runtime_sources_path_(data_dir_ / std::string(sources::kinds::kRuntimeSourcesFile)),
      runtime_sources_ops_(in.runtime_sources_ops) {
    // The default factory copies the members set above. It gets the pool only when PostgreSQL is
    // configured; a pool given without that section is left out, and PostgreSQL sources are then
    // refused.
    factory_ = in.runtime_factory
                   ? std::move(in.runtime_factory)
                   : default_factory(clock_, mqtt_, clickhouse_, postgres_ ? std::move(in.postgres_pool) : std::nullopt,
                                     config_.allow_private_sources);
}

sinks::push::PushSettings push_settings_of(const ConnectorConfig& config) {
    sinks::push::PushSettings s;
    s.name = config.name;
    s.push_endpoint = config.push_endpoint;
    s.hmac_secret = config.hmac_secret;
    s.hmac_key_id = config.hmac_key_id;
    s.push_headers = config.push_headers;
    s.batch = config.batch;
    return s;
}

// The adapters are taken out first because the constructor does not handle them; each then gets
// its slot in input order, which is also the order of the status lists. The constructor is
// private, so `std::make_unique` cannot be used.
Result<std::unique_ptr<Connector>> Connector::create(ConnectorInputs inputs) {
    auto adapters_in = std::move(inputs.adapters);
    std::unique_ptr<Connector> c(new Connector(inputs));
    for (auto& a : adapters_in) c->slots_.push_back(c->make_slot(std::move(a)));
    return c;
}

// Slots are dropped here rather than with the members, because a slot's end joins its poll loop,
// and that loop may still call `handoff`, which needs `executor_` and its mutex alive.
Connector::~Connector() {
    shutdown();
    std::unique_lock lock(mu_);
    slots_.clear();
}

// The callback holds a plain `this`, so a slot's loop must have ended before the connector is
// gone. Timing and clock are shared, so a changed poll interval reaches every slot.
std::shared_ptr<AdapterSlot> Connector::make_slot(std::unique_ptr<sources::SourceAdapter> adapter) {
    return std::make_shared<AdapterSlot>(
        std::move(adapter),
        [this](const std::string& name, sources::AckedRecord record) { handoff(name, std::move(record)); }, timing_,
        clock_);
}

void Connector::handoff(const std::string& adapter_name, sources::AckedRecord record) {
    (void)adapter_name;
    // Holds its own reference for the whole dispatch: `set_executor` may swap the engine meanwhile
    // without destroying the one in use, and no lock is held while a full flow makes the dispatch
    // wait.
    auto engine = executor();
    if (!engine) {
        // Nothing can take the record yet: a redelivering source is asked to
        // try again.
        core::module_logger("kelm_loom::connector")
            ->warn("record from '{}' arrived before the flow engine started", record.record.source);
        // A source without an acknowledgement cannot be asked again, so its record is gone, with
        // the warning as the trace.
        if (record.ack) record.ack->settle(core::AckOutcome::Retry);
        return;
    }
    // A drop is logged and reported where it happens; the source learns of
    // it through its acknowledgement, when it has one.
    (void)engine->dispatch_connector_record(std::move(record.record), std::move(record.ack));
}

// Returns a copy, since a reference would be read after the lock is released.
std::filesystem::path Connector::config_path() const {
    std::shared_lock lock(mu_);
    return config_path_;
}

void Connector::set_config_path(std::filesystem::path path) {
    std::unique_lock lock(mu_);
    config_path_ = std::move(path);
}

void Connector::set_schedule_hooks(ScheduleHooks hooks) {
    std::unique_lock lock(mu_);
    schedule_hooks_ = std::move(hooks);
}

std::shared_ptr<PipelineExecutor> Connector::executor() const {
    std::shared_lock lock(executor_mu_);
    return executor_;
}

void Connector::set_executor(std::shared_ptr<PipelineExecutor> executor) {
    std::unique_lock lock(executor_mu_);
    executor_ = std::move(executor);
}

// May follow a `shutdown`: clearing `stopped_` lets the next one do its work again. The schedule
// hooks must be set before this call, or it registers no schedules.
void Connector::start() {
    std::shared_lock lock(mu_);
    running_.store(true);
    stopped_.store(false);
    for (auto& slot : slots_) slot->start_task();
    // A configured adapter on a cron schedule has no polling interval: past
    // its first poll at the start, it polls only when the schedule fires.
    // Sources added at run time registered theirs as they came.
    if (!schedule_hooks_.add) return;
    for (auto& slot : slots_) {
        if (slot->added_at_run_time() || !slot->schedule()) continue;
        // A refused schedule is logged and the remaining slots still get theirs; the slot itself
        // has already been started.
        if (auto r = schedule_hooks_.add(slot->name(), *slot->schedule(), trigger_on_fire(slot)); !r)
            core::module_logger("kelm_loom::scheduler")->error("cron spawn failed: {}", r.error().chain());
    }
}

void Connector::shutdown(std::uint64_t stop_bound_ms) {
    // Cleared before the stops so that `poller_status` does not report loops as stalled for having
    // been stopped.
    running_.store(false);
    // Once per start: a second stop would wait out a hung adapter's bound again.
    if (stopped_.exchange(true)) return;
    // Held until the last join: the stop threads refer to elements of `slots_`, which must not
    // move or vanish under them. Being shared, it still lets status reads through.
    std::shared_lock lock(mu_);
    // One slow adapter must not hold up the others' stops; one the system
    // gives no thread for stops on this one, after the others started.
    std::vector<std::thread> stops;
    std::vector<std::shared_ptr<AdapterSlot>> here;
    // With the room set aside, `push_back` cannot fail on memory after a thread has started;
    // destroying a thread that is still joinable would end the process.
    stops.reserve(slots_.size());
    for (auto& slot : slots_) {
        try {
            stops.push_back(core::start_thread([&slot, stop_bound_ms] { slot->stop_task(stop_bound_ms); }));
        } catch (const std::system_error&) {
            here.push_back(slot);
        }
    }
    for (auto& slot : here) slot->stop_task(stop_bound_ms);
    // The threaded stops overlap, so with a 10 s bound twenty hung adapters take about 10 s
    // together, not 200 s.
    for (auto& t : stops) t.join();
}

std::size_t Connector::adapter_count() const {
    std::shared_lock lock(mu_);
    return slots_.size();
}

std::vector<sources::AdapterStatus> Connector::adapter_statuses() const {
    std::shared_lock lock(mu_);
    std::vector<sources::AdapterStatus> out;
    out.reserve(slots_.size());
    for (const auto& slot : slots_) out.push_back(slot->status());
    return out;
}

PollerStatus Connector::poller_status() const {
    std::shared_lock lock(mu_);
    PollerStatus st;
    const bool running = running_.load();
    // Read before any slot's state, so a cycle that ends during the loop below can carry a later
    // time than this.
    const std::int64_t now = clock_->now_ms();
    // Held at the largest count: an interval meant as "no limit" must not
    // wrap into a limit that calls a waiting loop stalled.
    constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t interval = timing_->poll_interval_ms();
    const std::uint64_t timeout = timing_->read_timeout_ms();
    const std::uint64_t cycle = interval > kLongest - timeout ? kLongest : interval + timeout;
    // Three full cycles, but at least a minute. An interval of 5 s with a 10 s read deadline gives
    // 45 s, raised to 60 s; 30 s with 10 s gives 120 s. The division tests for overflow before the
    // multiplication is done.
    const std::uint64_t limit = std::max<std::uint64_t>(60'000, cycle > kLongest / 3 ? kLongest : 3 * cycle);
    for (const auto& slot : slots_) {
        const PollLoopState s = slot->loop_state();
        st.panics += s.panics;
        // With several crashed slots the last in slot order is shown, which need not be the latest
        // crash.
        if (s.last_panic) st.last_panic = fmt::format("{}: {}", slot->name(), *s.last_panic);
        if (s.restarting) st.alive = false;
        // Scheduled slots are left out, as they may rightly wait for days, and so is a slot with
        // no completed cycle (0). The difference must be positive before the cast: with now 1000
        // and a cycle at 1005, -5 would become a huge unsigned number and pass any ordinary limit.
        if (running && !slot->schedule() && s.last_cycle_ms > 0 && now - s.last_cycle_ms > 0 &&
            static_cast<std::uint64_t>(now - s.last_cycle_ms) > limit) {
            st.stalled.push_back(slot->name());
            st.alive = false;
        }
    }
    return st;
}

}  // namespace kelm::connector
