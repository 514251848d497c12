// A `HealthSource` and `HaView` whose answers the tests set field by field.
#pragma once

#include <memory>

#include "api/health_source.hpp"

namespace kelm::api::testing {

// leader() and serving() read the same `fields` that status() returns whole, so the three answers
// agree. Setting `fields.serving = true` shows in both serving() and the status.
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
    // Held as the non-const FakeHa so a test can go on changing `fields` after handing the source
    // out; ha() gives it away as a const view. Left unset, ha() returns null.
    std::shared_ptr<FakeHa> ha_;
    std::optional<nlohmann::json> opcua;
    bool has_report_builder = true;
    mutable int locks_taken = 0;

    // Takes no lock: it returns null and only counts the call, so a test can check how often a
    // lock was asked for. The counter is mutable because the method is const, and a plain int, so
    // calls must not overlap across threads.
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
    // Builds the report from `in` and not from this object's own fields, so a test sees what the
    // caller gathered. Two adapters and no backlog give `"adapters": 2` and `"backlog": null`.
    // Clearing `has_report_builder` gives nullopt instead of a report.
    std::optional<nlohmann::json> health_report(const HealthReportInputs& in) const override {
        if (!has_report_builder) return std::nullopt;
        return nlohmann::json{{"name", in.name},
                              {"running", in.running},
                              {"adapters", in.adapters.size()},
                              {"backlog", in.backlog ? nlohmann::json(in.backlog->depth) : nlohmann::json(nullptr)}};
    }
};

}  // namespace kelm::api::testing
