// Reads the connector runtime for the health, readiness and status routes.
#include "api/connector_health.hpp"

#include "sources/runtime/connector.hpp"

namespace kelm::api {
namespace {

// Adapts the connector to the health interface: core readings are asked of the connector at each
// call, the rest of the hooks. Calling an empty std::function throws, so each one is tested first
// and a missing hook gives a default or empty value. Nothing is cached here, so two calls in a row
// may see different moments.
class ConnectorHealth final : public HealthSource {
public:
    ConnectorHealth(std::shared_ptr<const connector::Connector> connector, ConnectorHealthHooks hooks)
        : connector_(std::move(connector)), hooks_(std::move(hooks)) {}

    // The connector guards its own state; each call below copies under it.
    std::shared_ptr<void> read_lock() const override { return nullptr; }
    std::string name() const override { return connector_->name(); }
    bool running() const override { return connector_->running(); }
    std::size_t adapter_count() const override { return connector_->adapter_count(); }

    std::vector<AdapterHealth> adapter_statuses() const override {
        std::vector<AdapterHealth> out;
        // The fields are passed by position, so their order here must follow that of
        // AdapterHealth.
        for (const auto& s : connector_->adapter_statuses())
            out.push_back(AdapterHealth{s.id, s.source, s.connected, s.last_read, s.last_error, s.data_points});
        return out;
    }

    PollerHealth poller_status() const override {
        const connector::PollerStatus p = connector_->poller_status();
        return PollerHealth{p.alive, p.panics, p.last_panic, p.stalled};
    }

    PushQueueHealth push_queue_status() const override {
        // Without the hook the default value stands, which the status route shows as a queue that
        // is not enabled.
        return hooks_.push_queue ? hooks_.push_queue() : PushQueueHealth{};
    }
    std::vector<SinkHealth> sink_statuses() const override {
        return hooks_.sinks ? hooks_.sinks() : std::vector<SinkHealth>{};
    }
    std::optional<PushBacklog> push_backlog() const override {
        return hooks_.push_backlog ? hooks_.push_backlog() : std::nullopt;
    }
    bool durable_queue() const override { return hooks_.durable_queue && hooks_.durable_queue(); }
    std::int64_t waiting_records() const override { return hooks_.waiting_records ? hooks_.waiting_records() : 0; }
    std::optional<EngineCounters> engine() const override {
        // The executor is checked before the hook, so counters are not asked for while no engine
        // is installed. The reverse does not hold: has_engine can be true while this is empty,
        // when the hook is unset or has nothing to give.
        if (!connector_->executor()) return std::nullopt;
        return hooks_.engine ? hooks_.engine() : std::nullopt;
    }
    bool has_engine() const override { return connector_->executor() != nullptr; }
    std::shared_ptr<const HaView> ha() const override { return hooks_.ha; }
    std::optional<nlohmann::json> opcua_server_status() const override {
        return hooks_.opcua_server ? hooks_.opcua_server() : std::nullopt;
    }
    std::optional<nlohmann::json> health_report(const HealthReportInputs& inputs) const override {
        if (!hooks_.health_report) return std::nullopt;
        return hooks_.health_report(inputs);
    }

private:
    std::shared_ptr<const connector::Connector> connector_;
    ConnectorHealthHooks hooks_;
};

}  // namespace

// The connector must not be null, since the readings dereference it untested. The source shares
// its ownership and keeps its own copy of the hooks, so a hook assigned to the caller's struct
// afterwards is not seen here.
std::shared_ptr<HealthSource> make_connector_health(std::shared_ptr<const connector::Connector> connector,
                                                    ConnectorHealthHooks hooks) {
    return std::make_shared<ConnectorHealth>(std::move(connector), std::move(hooks));
}

}  // namespace kelm::api
