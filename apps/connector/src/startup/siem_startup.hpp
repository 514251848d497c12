// The start-up step of the SIEM export: checks the settings, chooses the
// host name, labels each sink, works out its streams and builds what each
// sink is made from. The workers that send are a slot the SIEM subsystem
// fills; without it the plan is announced and nothing is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::startup {

struct SiemSinkPlan {
    std::string label;
    std::string kind;
    bool audit = false, alerts = false, logs = false;
    int facility = -1;                                         // syslog
    std::string bulk_url;                                      // elastic
    std::optional<std::string> authorization;                  // elastic
    std::vector<std::pair<std::string, std::string>> headers;  // webhook, sorted by name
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

// RFC 5424 facility name (any case) or number 0-23.
Result<int> parse_facility(std::string_view text);

Result<SiemPlan> plan_siem_export(const siem::SiemConfig& siem, std::string_view connector_name,
                                  const HostSources& sources);

// The slot the SIEM subsystem fills: starts one worker per planned sink.
using SiemWorkerStarter = std::function<Result<void>(const SiemPlan&, const siem::SiemConfig&)>;

// The whole step: nothing when disabled; "SIEM export not started: {}" on
// a failure; "SIEM export: ..." when planned.
void start_siem_export(const config::AppConfig& cfg, const SiemWorkerStarter& workers);

}  // namespace kelm::startup
