// Planning and starting the SIEM export at start-up.
#include "startup/siem_startup.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "iam/store/audit_log.hpp"
#include "siem/siem_service.hpp"
#include "startup/logging.hpp"
#include "startup/startup_checks.hpp"

namespace kelm::startup {
namespace {

// An unset value and one of nothing but whitespace count alike, so a variable set to "" or " \n"
// does not end the search for a host name.
bool blank(const std::optional<std::string>& s) {
    return !s || trim_ascii(*s).empty();
}

}  // namespace

HostSources HostSources::process() {
    return HostSources{[](const char* name) -> std::optional<std::string> {
                           const char* v = std::getenv(name);
                           // The text is copied at once, because a later change to the environment
                           // may invalidate the pointer getenv returned.
                           return v ? std::optional<std::string>(v) : std::nullopt;
                       },
                       [](const char* path) -> std::optional<std::string> {
                           std::ifstream in(path);
                           if (!in) return std::nullopt;
                           std::stringstream s;
                           // An empty file sets failbit on the stringstream, yet str() still gives
                           // "", which choose_host_name passes over like a file that did not open.
                           s << in.rdbuf();
                           return s.str();
                       }};
}

std::string choose_host_name(const std::optional<std::string>& configured, std::string_view fallback,
                             const HostSources& sources) {
    // A configured name is returned exactly as written, outer spaces included. Environment and
    // file values are trimmed, which also drops the newline that usually ends a hostname file.
    if (!blank(configured)) return *configured;
    for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
        auto v = sources.env(var);
        if (!blank(v)) return trim_ascii(*v);
    }
    for (const char* file : {"/proc/sys/kernel/hostname", "/etc/hostname"}) {
        auto v = sources.file(file);
        if (!blank(v)) return trim_ascii(*v);
    }
    return std::string(fallback);
}

Result<SiemPlan> plan_siem_export(const siem::SiemConfig& siem, std::string_view connector_name,
                                  const HostSources& sources) {
    // Checked before anything is derived, so a refused section yields its message and no partial
    // plan. The enabled switch is not consulted here; start_siem_export does that first.
    if (auto problem = siem.validate()) return fail(*problem);
    SiemPlan plan;
    plan.host = choose_host_name(siem.host, connector_name, sources);
    for (std::size_t i = 0; i < siem.sinks.size(); ++i) {
        const auto& sink = siem.sinks[i];
        const auto streams = siem::sink_streams(siem.sources, sink);
        // Filled by position: the three streams must stay in the order audit, alerts, logs. The
        // target fields are all bool, so a swap would still compile. The label gets the zero-based
        // index, and an unnamed syslog sink at index 0 becomes "syslog-1".
        SiemSinkPlan p{sink.label(i), std::string(siem::siem_sink_kind(sink.settings)), streams[0], streams[1],
                       streams[2]};
        plan.audit = plan.audit || p.audit;
        plan.alerts = plan.alerts || p.alerts;
        plan.logs = plan.logs || p.logs;
        plan.sinks.push_back(std::move(p));
    }
    // Left unset when no sink takes logs, and start_siem_workers then leaves the logger's level
    // alone.
    if (plan.logs) plan.log_severity = siem::log_threshold_of(siem.log_level);
    return plan;
}

Result<void> start_siem_workers(const SiemPlan& plan, const siem::SiemConfig& siem) {
    auto launched = siem::launch_siem_export(siem, plan.host);
    if (auto* error = std::get_if<std::string>(&launched)) return fail(std::move(*error));
    // Activation takes over the launched export and may still refuse. The log level is touched
    // only after it succeeds, so a failed start does not open the logger further.
    if (auto refused = siem::activate_siem_export(std::move(std::get<0>(launched)))) return fail(*refused);
    // A lower number is more severe. Any value other than 3, 4 or 6 opens the logger fully:
    // "debug" gives 7, which ends up as trace.
    if (plan.log_severity) let_log_level_through(*plan.log_severity == 3   ? spdlog::level::err
                                                 : *plan.log_severity == 4 ? spdlog::level::warn
                                                 : *plan.log_severity == 6 ? spdlog::level::info
                                                                           : spdlog::level::trace);
    return {};
}

void start_siem_export(const config::AppConfig& cfg, const SiemWorkerStarter& workers) {
    const auto& siem = cfg.insight.siem;
    if (!siem.enabled) return;
    auto plan = plan_siem_export(siem, cfg.connector.name, HostSources::process());
    // An empty starter is allowed: the plan is still made and logged, but no workers are launched.
    // Calling an empty std::function would throw.
    if (plan && workers) {
        // Storing the workers' error in the plan lets both kinds of failure share the one warning
        // below.
        if (auto started = workers(*plan, siem); !started) plan = std::unexpected(started.error());
    }
    if (!plan) {
        core::module_logger("kelm_loom")->warn("SIEM export not started: {}", plan.error().message);
        return;
    }
    std::vector<std::string> labels;
    for (const auto& s : plan->sinks) labels.push_back(s.label);
    // The stream values here are the section's switches, not the plan's flags, so logs=true can
    // appear even when no sink takes logs.
    core::module_logger("kelm_loom::siem")
        ->info("SIEM export: {} sink(s) [{}], streams: audit={} alerts={} logs={} ({})", plan->sinks.size(),
               fmt::join(labels, ", "), siem.sources.audit, siem.sources.alerts, siem.sources.logs, siem.log_level);
}

std::optional<std::vector<api::SiemSinkCounters>> siem_metrics_counters() {
    const auto* exporter = siem::installed_siem_exporter();
    if (exporter == nullptr) return std::nullopt;
    std::vector<api::SiemSinkCounters> out;
    for (const auto& h : exporter->handles) {
        // Each counter is loaded separately, so one row may mix values from slightly different
        // moments while workers run.
        out.push_back({h.label, h.kind, h.stats->sent.load(), h.stats->failed.load(), h.stats->retried.load(),
                       h.stats->dropped.load()});
    }
    return out;
}

void connect_siem_audit(iam::AuditLog& audit) {
    // Read once, when this runs: if audit is off at that moment the log gets no sink, and nothing
    // here connects it later.
    if (!siem::siem_audit_on()) return;
    audit.set_siem_sink([](iam::AuditSiemOffer offer) {
        siem::emit_siem_event(siem::SiemEvent::create(siem::SiemStream::audit, static_cast<std::uint8_t>(offer.severity),
                                                      std::move(offer.message), std::move(offer.data)));
    });
}

}  // namespace kelm::startup
