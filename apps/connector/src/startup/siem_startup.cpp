// Planning the SIEM export at start-up.
#include "startup/siem_startup.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/base64.hpp"
#include "core/http_syntax.hpp"
#include "startup/logging.hpp"
#include "startup/startup_checks.hpp"

namespace kelm::startup {
namespace {

bool blank(const std::optional<std::string>& s) {
    return !s || trim_ascii(*s).empty();
}

std::string sink_label(const siem::SinkConfig& sink, std::size_t position) {
    if (!blank(sink.name)) return *sink.name;
    return fmt::format("{}-{}", siem::siem_sink_kind(sink.settings), position + 1);
}

Result<SiemSinkPlan> plan_sink(const siem::SinkConfig& sink, std::size_t position) {
    SiemSinkPlan plan;
    plan.label = sink_label(sink, position);
    plan.kind = std::string(siem::siem_sink_kind(sink.settings));
    if (const auto* s = std::get_if<siem::SyslogSink>(&sink.settings)) {
        auto facility = parse_facility(s->facility);
        if (!facility) return fail(facility.error());
        plan.facility = *facility;
    } else if (const auto* e = std::get_if<siem::ElasticSink>(&sink.settings)) {
        std::string url = e->url;
        while (url.ends_with('/')) url.pop_back();
        plan.bulk_url = url + "/_bulk";
        if (e->api_key) {
            plan.authorization = "ApiKey " + *e->api_key;
        } else if (e->username && e->password) {
            plan.authorization = "Basic " + core::base64_encode(*e->username + ":" + *e->password);
        }
    } else if (const auto* w = std::get_if<siem::WebhookSink>(&sink.settings)) {
        for (const auto& [name, value] : w->headers) {
            if (!core::is_valid_header_name(name)) return fail(fmt::format("header '{}': invalid header name", name));
            bool control =
                std::ranges::any_of(value, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
            if (control) return fail(fmt::format("header '{}': failed to parse header value", name));
            plan.headers.emplace_back(name, value);
        }
    }
    return plan;
}

}  // namespace

HostSources HostSources::process() {
    return HostSources{[](const char* name) -> std::optional<std::string> {
                           const char* v = std::getenv(name);
                           return v ? std::optional<std::string>(v) : std::nullopt;
                       },
                       [](const char* path) -> std::optional<std::string> {
                           std::ifstream in(path);
                           if (!in) return std::nullopt;
                           std::stringstream s;
                           s << in.rdbuf();
                           return s.str();
                       }};
}

std::string choose_host_name(const std::optional<std::string>& configured, std::string_view fallback,
                             const HostSources& sources) {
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

Result<int> parse_facility(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kNames = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                                                "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
    std::string t = trim_ascii(text);
    std::string lower = t;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (lower == kNames[i]) return static_cast<int>(i);
    if (lower.size() == 6 && lower.starts_with("local") && lower[5] >= '0' && lower[5] <= '7')
        return 16 + (lower[5] - '0');
    int n = -1;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size() && n >= 0 && n <= 23) return n;
    return fail(fmt::format("unknown facility '{}'", text));
}

Result<SiemPlan> plan_siem_export(const siem::SiemConfig& siem, std::string_view connector_name,
                                  const HostSources& sources) {
    if (siem.sinks.empty()) return fail("insight.siem.sinks must not be empty when SIEM export is enabled");
    SiemPlan plan;
    plan.host = choose_host_name(siem.host, connector_name, sources);
    for (std::size_t i = 0; i < siem.sinks.size(); ++i) {
        const auto& sink = siem.sinks[i];
        auto p = plan_sink(sink, i);
        if (!p) return fail(p.error());
        if (!sink.sources) {
            p->audit = siem.sources.audit;
            p->alerts = siem.sources.alerts;
            p->logs = siem.sources.logs;
        } else {
            auto named = [&](std::string_view w) { return std::ranges::find(*sink.sources, w) != sink.sources->end(); };
            p->audit = named("audit") && siem.sources.audit;
            p->alerts = named("alerts") && siem.sources.alerts;
            p->logs = named("logs") && siem.sources.logs;
        }
        plan.audit = plan.audit || p->audit;
        plan.alerts = plan.alerts || p->alerts;
        plan.logs = plan.logs || p->logs;
        plan.sinks.push_back(std::move(*p));
    }
    if (plan.logs) {
        const auto& l = siem.log_level;
        plan.log_severity = l == "error" ? 3 : l == "warn" ? 4 : l == "info" ? 6 : 7;
    }
    return plan;
}

void start_siem_export(const config::AppConfig& cfg, const SiemWorkerStarter& workers) {
    const auto& siem = cfg.insight.siem;
    if (!siem.enabled) return;
    auto plan = plan_siem_export(siem, cfg.connector.name, HostSources::process());
    if (plan && workers) {
        if (auto started = workers(*plan, siem); !started) plan = std::unexpected(started.error());
    }
    if (!plan) {
        logger("kelm_loom")->warn("SIEM export not started: {}", plan.error().message);
        return;
    }
    std::vector<std::string> labels;
    for (const auto& s : plan->sinks) labels.push_back(s.label);
    logger("kelm_loom::siem")
        ->info("SIEM export: {} sink(s) [{}], streams: audit={} alerts={} logs={} ({})", plan->sinks.size(),
               fmt::join(labels, ", "), siem.sources.audit, siem.sources.alerts, siem.sources.logs, siem.log_level);
}

}  // namespace kelm::startup
