// The SIEM start-up plan: host name, labels, facilities, header checks,
// stream flags and the log severity.
#include "startup/siem_startup.hpp"

#include <gtest/gtest.h>

namespace kelm::startup {
namespace {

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
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({{"HOSTNAME", " "}, {"COMPUTERNAME", "pc"}})), "pc");
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({{"/etc/hostname", "etc\n"}})), "etc");
    EXPECT_EQ(choose_host_name(std::nullopt, "conn", fake_host({})), "conn");
}

TEST(SiemStartup, Facilities) {
    struct Case {
        const char* text;
        int value;
    };
    for (const Case& c : {Case{"kern", 0}, Case{" AUTH ", 4}, Case{"authpriv", 10}, Case{"local0", 16},
                          Case{"Local7", 23}, Case{"23", 23}, Case{"0", 0}}) {
        auto f = parse_facility(c.text);
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_EQ(*f, c.value) << c.text;
    }
    for (const char* bad : {"", "local8", "24", "-1", "security"}) {
        auto f = parse_facility(bad);
        ASSERT_FALSE(f.has_value()) << bad;
        EXPECT_EQ(f.error().message, fmt::format("unknown facility '{}'", bad));
    }
}

siem::SinkConfig sink(siem::SiemSinkConfig settings, std::optional<std::vector<std::string>> sources = {},
                      std::optional<std::string> name = {}) {
    return siem::SinkConfig{std::move(name), std::move(sources), std::move(settings)};
}

TEST(SiemStartup, LabelsStreamsAndSeverity) {
    siem::SiemConfig siem;
    siem.enabled = true;
    siem.sources.alerts = false;
    siem.log_level = "debug";
    siem::ElasticSink elastic;
    elastic.url = "https://es.example//";
    elastic.username = "u";
    elastic.password = "p";
    siem.sinks = {sink(siem::SyslogSink{}), sink(elastic, std::vector<std::string>{"audit", "alerts"}, "  "),
                  sink(siem::WebhookSink{}, std::vector<std::string>{}, "hook")};
    auto plan = plan_siem_export(siem, "conn", fake_host({{"HOSTNAME", "h"}}));
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->sinks.size(), 3u);
    EXPECT_EQ(plan->host, "h");
    EXPECT_EQ(plan->sinks[0].label, "syslog-1");
    EXPECT_EQ(plan->sinks[0].facility, 16);
    EXPECT_TRUE(plan->sinks[0].audit && plan->sinks[0].logs && !plan->sinks[0].alerts);
    EXPECT_EQ(plan->sinks[1].label, "elastic-2");
    EXPECT_EQ(plan->sinks[1].bulk_url, "https://es.example/_bulk");
    EXPECT_EQ(plan->sinks[1].authorization, "Basic dTpw");
    EXPECT_TRUE(plan->sinks[1].audit && !plan->sinks[1].alerts && !plan->sinks[1].logs);
    EXPECT_EQ(plan->sinks[2].label, "hook");
    EXPECT_FALSE(plan->sinks[2].audit || plan->sinks[2].alerts || plan->sinks[2].logs);
    EXPECT_TRUE(plan->audit && plan->logs && !plan->alerts);
    EXPECT_EQ(plan->log_severity, 7);
}

TEST(SiemStartup, BadWebhookHeaderStopsTheWholeExport) {
    siem::SiemConfig siem;
    siem.enabled = true;
    siem::WebhookSink hook;
    hook.headers = {{"X-Ok", "a\tb"}, {"X-Bad", "line\nfeed"}};
    siem.sinks = {sink(siem::SyslogSink{}), sink(hook)};
    auto plan = plan_siem_export(siem, "conn", fake_host({}));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, "header 'X-Bad': failed to parse header value");
}

}  // namespace
}  // namespace kelm::startup
