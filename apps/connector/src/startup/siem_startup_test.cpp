// The SIEM start-up plan: host name, labels, stream flags, the log
// severity and the section check's texts.
#include "startup/siem_startup.hpp"

#include <gtest/gtest.h>

namespace kelm::startup {
namespace {

// One map answers both lookups, so a key may be a variable name or a file path, and a missing key
// acts as an unset variable or unreadable file. The lambda keeps its own copy of the map, since
// the parameter is gone once this returns.
HostSources fake_host(std::map<std::string, std::string> values) {
    auto look = [values](const char* key) -> std::optional<std::string> {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return HostSources{look, look};
}

TEST(SiemStartup, HostNameTakesTheFirstNonBlankSource) {
    EXPECT_EQ(choose_host_name("edge-1", "conn", fake_host({{"HOSTNAME", "h"}})), "edge-1");
    EXPECT_EQ(choose_host_name("  ", "conn", fake_host({{"HOSTNAME", " h \n"}})), "h");
    // HOSTNAME is present but blank, so the search must move on to COMPUTERNAME instead of
    // stopping at the first variable that exists.
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({{"HOSTNAME", " "}, {"COMPUTERNAME", "  pc \t"}})),
              "pc");
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({{"/etc/hostname", "etc\n"}})), "etc");
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({})), "conn");
}

// Leaving out the sources means the sink follows the section's switches, while an empty list means
// it takes no stream.
siem::SinkConfig sink(siem::SiemSinkConfig settings, std::optional<std::vector<std::string>> sources = {},
                      std::optional<std::string> name = {}) {
    return siem::SinkConfig{std::move(name), std::move(sources), std::move(settings)};
}

TEST(SiemStartup, LabelsStreamsAndSeverity) {
    siem::SiemConfig siem;
    siem.enabled = true;
    siem.sources.alerts = false;
    siem.log_level = "debug";
    siem::SyslogSink syslog;
    syslog.address = "c:514";
    siem::ElasticSink elastic;
    elastic.url = "https://es.example//";
    siem::WebhookSink hook;
    hook.url = "http://hook";
    // The second sink's name is only spaces, so its label falls back to kind and position: index 1
    // gives "elastic-2".
    siem.sinks = {sink(syslog), sink(elastic, std::vector<std::string>{"audit", "alerts"}, "  "),
                  sink(hook, std::vector<std::string>{}, "hook")};
    auto plan = plan_siem_export(siem, "conn", fake_host({{"HOSTNAME", "h"}}));
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->sinks.size(), 3u);
    EXPECT_EQ(plan->host, "h");
    EXPECT_EQ(plan->sinks[0].label, "syslog-1");
    EXPECT_TRUE(plan->sinks[0].audit && plan->sinks[0].logs && !plan->sinks[0].alerts);
    EXPECT_EQ(plan->sinks[1].label, "elastic-2");
    EXPECT_EQ(plan->sinks[1].kind, "elastic");
    // A sink's own list can only narrow the section's switches: this one asks for audit and
    // alerts, but alerts are off for the section, so audit alone remains.
    EXPECT_TRUE(plan->sinks[1].audit && !plan->sinks[1].alerts && !plan->sinks[1].logs);
    EXPECT_EQ(plan->sinks[2].label, "hook");
    EXPECT_FALSE(plan->sinks[2].audit || plan->sinks[2].alerts || plan->sinks[2].logs);
    EXPECT_TRUE(plan->audit && plan->logs && !plan->alerts);
    // The syslog sink takes logs, so the severity is set, and "debug" maps to 7.
    EXPECT_EQ(plan->log_severity, 7);
}

TEST(SiemStartup, RefusalsUseTheSectionChecksTexts) {
    siem::SiemConfig siem;
    siem.enabled = true;
    auto plan = plan_siem_export(siem, "conn", fake_host({}));
    // Must be an ASSERT: reading error() from a plan that holds a value is undefined behaviour.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, "enabled but no `sinks` are configured");
    siem::SyslogSink syslog;
    syslog.address = "c:514";
    syslog.facility = "local9";
    siem.sinks = {sink(syslog)};
    plan = plan_siem_export(siem, "conn", fake_host({}));
    ASSERT_FALSE(plan.has_value());
    // The message names the sink twice, by zero-based index and by one-based label, so sinks[0]
    // and syslog-1 are the same entry.
    EXPECT_EQ(plan.error().message, "sinks[0] (syslog-1): unknown facility 'local9'");
}

}  // namespace
}  // namespace kelm::startup
