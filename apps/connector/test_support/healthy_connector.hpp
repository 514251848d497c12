// A connector that is running and healthy with one connected adapter, for the
// loopback servers of the browser test and the HTTP load test.
#pragma once

#include <string>

#include "api/health_source.hpp"

namespace kelm::test_support {

// Stands in for a live connector with fixed answers: it runs, has one connected adapter, and
// reports nothing waiting, no durable queue and none of its optional parts. Only the name varies,
// set once in the constructor, so every method can be called from several threads without a lock.
struct HealthyConnector : api::HealthSource {
    explicit HealthyConnector(std::string name) : name_(std::move(name)) {}

    // The null pointer stands for "nothing to hold": no answer here ever changes, so a reader
    // needs no guard.
    std::shared_ptr<void> read_lock() const override { return nullptr; }
    std::string name() const override { return name_; }
    bool running() const override { return true; }
    std::size_t adapter_count() const override { return 1; }
    std::vector<api::AdapterHealth> adapter_statuses() const override {
        // Keep this list at one entry, as adapter_count() returns a fixed 1 and is not derived
        // from it.
        return {{"press-1", "inject", true, std::nullopt, std::nullopt, 0}};
    }
    api::PollerHealth poller_status() const override { return {}; }
    api::PushQueueHealth push_queue_status() const override { return {}; }
    std::vector<api::SinkHealth> sink_statuses() const override { return {}; }
    std::optional<api::PushBacklog> push_backlog() const override { return std::nullopt; }
    bool durable_queue() const override { return false; }
    std::int64_t waiting_records() const override { return 0; }
    std::optional<api::EngineCounters> engine() const override { return std::nullopt; }
    std::shared_ptr<const api::HaView> ha() const override { return nullptr; }
    std::optional<nlohmann::json> opcua_server_status() const override { return std::nullopt; }
    std::optional<nlohmann::json> health_report(const api::HealthReportInputs&) const override { return {}; }

private:
    std::string name_;
};

}  // namespace kelm::test_support
