// The start-up step of the SIEM export: checks the settings, chooses the
// host name, labels each sink and works out its streams, then starts the
// workers through a slot (the SIEM subsystem's by default) and connects the
// producers. It only ever warns: the service runs on without the export.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/metrics_source.hpp"
#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::iam {
class AuditLog;
}

namespace kelm::startup {

struct SiemSinkPlan {
    std::string label;
    std::string kind;
    bool audit = false, alerts = false, logs = false;
};

struct SiemPlan {
    std::string host;
    std::vector<SiemSinkPlan> sinks;
    bool audit = false, alerts = false, logs = false;
    std::optional<int> log_severity;  // set only when some sink takes logs
};

// Reads a named environment variable or file; tests give their own.
struct HostSources {
    std::function<std::optional<std::string>(const char*)> env;
    std::function<std::optional<std::string>(const char*)> file;
    static HostSources process();
};

// The first non-blank of: the configured host, HOSTNAME, COMPUTERNAME,
// /proc/sys/kernel/hostname, /etc/hostname; else `fallback`.
std::string choose_host_name(const std::optional<std::string>& configured, std::string_view fallback,
                             const HostSources& sources);

// Fails with the section check's text.
Result<SiemPlan> plan_siem_export(const siem::SiemConfig& siem, std::string_view connector_name,
                                  const HostSources& sources);

// Builds the sinks, starts their workers and fills the exporter slot.
using SiemWorkerStarter = std::function<Result<void>(const SiemPlan&, const siem::SiemConfig&)>;
Result<void> start_siem_workers(const SiemPlan& plan, const siem::SiemConfig& siem);

// The whole step: nothing when disabled; "SIEM export not started: {}" on
// a failure; "SIEM export: ..." once running.
void start_siem_export(const config::AppConfig& cfg, const SiemWorkerStarter& workers = start_siem_workers);

// Each sink's counters for GET /metrics; none while the export is off.
std::optional<std::vector<api::SiemSinkCounters>> siem_metrics_counters();

// The audit log's rows reach the audit stream while some sink takes it.
void connect_siem_audit(iam::AuditLog& audit);

}  // namespace kelm::startup
