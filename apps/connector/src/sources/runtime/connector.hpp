// The connector runtime: the adapter slots and their poll loops, the poll
// timing, the running flag, the executor slot the flow engine fills, the
// live hub and the sources added at run time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus_settings.hpp"
#include "sources/runtime/adapter_slot.hpp"
#include "sources/runtime/clock.hpp"
#include "sources/runtime/data_hub.hpp"
#include "sources/runtime/pipeline_executor.hpp"
#include "sources/runtime/settings/connector_settings.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/sql_settings.hpp"
#include "secrets/master_key.hpp"
#include "sinks/push/push_protocol.hpp"
#include "sources/kinds/runtime_source.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::connector {

// Builds the adapter of a run-time source. The default builds inject and
// EtherNet/IP sources and refuses the other kinds until their adapters are
// built.
using RuntimeAdapterFactory =
    std::function<Result<std::unique_ptr<sources::SourceAdapter>>(const sources::kinds::RuntimeSource&)>;

// The cron scheduler as the runtime uses it: register a named schedule that
// fires `fire`, or drop it. Start-up connects these to the scheduler.
struct ScheduleHooks {
    std::function<Result<void>(const std::string& key, const std::string& expr, std::function<void()> fire)> add;
    std::function<void(const std::string& key)> remove;
};

struct ConnectorInputs {
    ConnectorConfig connector;
    std::filesystem::path data_dir;
    std::optional<bus::MqttConfig> mqtt;
    std::optional<postgres::ClickHouseConfig> clickhouse;
    std::optional<postgres::PostgresConfig> postgres;
    // The shared pool PostgreSQL sources added at run time query through.
    std::optional<postgres::PgPool> postgres_pool;
    std::vector<std::unique_ptr<sources::SourceAdapter>> adapters;
    std::shared_ptr<DataHub> hub;
    // Defaults to the system clock.
    std::shared_ptr<Clock> clock;
    // Defaults to the built-in factory (inject and EtherNet/IP sources).
    RuntimeAdapterFactory runtime_factory;
    // The master key credentials of run-time sources are sealed with;
    // defaults to the process's key.
    std::function<secrets::MasterKeyRef()> master_key;
    // Where the run-time sources document's file calls go; none: the
    // system's own.
    core::FileOps* runtime_sources_ops = nullptr;
};

struct PollerStatus {
    bool alive = true;
    std::uint64_t panics = 0;
    std::optional<std::string> last_panic;
    std::vector<std::string> stalled;
};

// The push client's settings from the `connector` section.
sinks::push::PushSettings push_settings_of(const ConnectorConfig& config);

class Connector {
public:
    // Builds the idle runtime: slots exist, no poll loop runs.
    static Result<std::unique_ptr<Connector>> create(ConnectorInputs inputs);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    const std::string& name() const { return config_.name; }
    const ConnectorConfig& config() const { return config_; }
    PollTiming& timing() { return *timing_; }
    const std::shared_ptr<DataHub>& hub() const { return hub_; }
    const std::filesystem::path& runtime_sources_path() const { return runtime_sources_path_; }

    std::filesystem::path config_path() const;
    void set_config_path(std::filesystem::path path);
    void set_schedule_hooks(ScheduleHooks hooks);

    std::shared_ptr<PipelineExecutor> executor() const;
    void set_executor(std::shared_ptr<PipelineExecutor> executor);

    bool running() const { return running_.load(); }
    // The active instance: starts every adapter and its poll loop.
    void start();
    // Ends every poll loop and stops every adapter, all at once, each
    // within `stop_bound_ms`; returns when every stop has returned.
    void shutdown(std::uint64_t stop_bound_ms = AdapterSlot::kStartStopBoundMs);

    std::size_t adapter_count() const;
    std::vector<sources::AdapterStatus> adapter_statuses() const;
    PollerStatus poller_status() const;

    // ---- Run-time sources ----
    // Checks, builds and starts one source, then saves the list.
    Result<sources::SourceStatus> add_runtime_source(sources::kinds::RuntimeSource source);
    // Stops and forgets the source with the key; false when there is none.
    bool remove_runtime_source(std::string_view key);
    // Writes the list to `sources.runtime.json`; failures are logged. The
    // caller must not hold `mu_`.
    void save_runtime_sources() const;
    // Starts each source of a loaded list; one that fails is skipped.
    void restore_runtime_sources(std::vector<sources::kinds::RuntimeSource> sources);
    std::vector<sources::kinds::RuntimeSource> runtime_sources() const;
    // Makes the running set the one `wanted` names (the list as a file
    // holds it): a source already running as stored is left as it is, one
    // stored otherwise (replaced meanwhile on another node) is stopped and
    // started again from the file's record, a missing one is started, one no
    // longer named is stopped and forgotten. Refusals come back with their
    // keys; a refused source stays listed as stored. The file is not
    // written: it already holds this list.
    std::vector<std::pair<std::string, Error>> match_runtime_sources(std::vector<sources::kinds::RuntimeSource> wanted);
    // The per-source status of every slot, in slot order.
    std::vector<sources::SourceStatus> snapshot() const;
    // Fires an inject source once: its record goes to the flow engine.
    Result<void> inject(std::string_view key);

private:
    explicit Connector(ConnectorInputs& inputs);
    void handoff(const std::string& adapter_name, sources::AckedRecord record);
    std::shared_ptr<AdapterSlot> make_slot(std::unique_ptr<sources::SourceAdapter> adapter);
    Result<std::shared_ptr<AdapterSlot>> start_runtime_slot(const sources::kinds::RuntimeSource& source);
    // Opens, checks and starts one listed source, replacing it by its opened
    // form when it starts; caller holds `mu_` for writing.
    Result<void> start_listed_locked(sources::kinds::RuntimeSource& source);
    // Takes the slot serving a run-time source out of the running set;
    // none when no slot serves it. `mu_` is held for writing.
    std::shared_ptr<AdapterSlot> take_runtime_slot_locked(std::string_view key);
    // Refuses a key whose removed slot still runs; drops the slots whose
    // loop has ended. `mu_` is held for writing.
    Result<void> key_free_locked(const std::string& key);
    // Keeps slots whose stop timed out (`stop_task` false) until their loop ends.
    void retire(std::vector<std::pair<std::string, std::shared_ptr<AdapterSlot>>> stopped);
    // The document text of the list, credentials sealed; caller holds `mu_`.
    std::string runtime_document_locked() const;

    ConnectorConfig config_;
    std::filesystem::path data_dir_;
    std::optional<bus::MqttConfig> mqtt_;
    std::optional<postgres::ClickHouseConfig> clickhouse_;
    std::optional<postgres::PostgresConfig> postgres_;
    std::shared_ptr<DataHub> hub_;
    std::shared_ptr<Clock> clock_;
    RuntimeAdapterFactory factory_;
    std::function<secrets::MasterKeyRef()> master_key_;
    mutable std::atomic<bool> warned_clear_credentials_{false};
    std::shared_ptr<PollTiming> timing_;
    std::filesystem::path runtime_sources_path_;
    core::FileOps* runtime_sources_ops_ = nullptr;
    // Orders the writes of the run-time sources document; taken before
    // `mu_`, never while holding it.
    mutable std::mutex save_mu_;
    // One add, remove or match of run-time sources at a time, a removed
    // adapter's stop included, so a key freed by a removal is not started
    // again while its old adapter still runs. Held apart from `mu_`, which
    // readers take, so that a slow stop holds no status read.
    std::mutex change_mu_;

    mutable std::shared_mutex mu_;  // slots, run-time list, config path, hooks
    // Shared so that a cron fire reaches a slot only while it exists.
    std::vector<std::shared_ptr<AdapterSlot>> slots_;
    std::vector<sources::kinds::RuntimeSource> runtime_sources_;
    // Removed run-time sources whose loop outlived its stop (a hand-over to
    // a full flow), by key: dropping one would wait for that loop, so they
    // are kept until it ends, and their key is busy meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<AdapterSlot>>> retiring_;
    std::filesystem::path config_path_;
    ScheduleHooks schedule_hooks_;

    mutable std::shared_mutex executor_mu_;
    std::shared_ptr<PipelineExecutor> executor_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace kelm::connector
