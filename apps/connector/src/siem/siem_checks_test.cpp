// The SIEM section's checks, sink labels, syslog facilities and sink URLs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "siem/siem_settings.hpp"

namespace kelm::siem {
namespace {

// The section from `yaml` (enabled, one valid syslog sink unless the row
// writes its own `sinks`).
std::string siem_outcome(std::string_view yaml) {
    // The text is read as the whole section with nothing added, so a row must switch the export on
    // and bring its own sinks to reach the later checks.
    auto siem = core::test_support::read_yaml<SiemConfig>(yaml);
    // A row that does not read gets a marked text, so a slip in its YAML cannot pass for a message
    // from validate().
    if (!siem) return "<does not read> " + siem.error().with_path();
    auto problem = siem->validate();
    return problem ? *problem : "<passes>";
}

TEST(SiemValidate, SectionLimits) {
    struct Case {
        std::string_view yaml;
        std::string_view expected;
    };
    // Three limits share this message, so the text cannot tell which one fired. Each batch row
    // therefore breaks a single limit and leaves the others at their defaults; the retry rows work
    // the same way.
    constexpr std::string_view kBatch = "batch needs max_events >= 1, max_bytes >= 1024 and flush_secs >= 1";
    constexpr std::string_view kRetry = "retry needs max_attempts >= 1 and 0 < initial_ms <= max_ms";
    // Rows sit on both sides of a limit: queue_capacity 9 fails and 10 passes, max_bytes 1023
    // fails and 1024 passes, and with initial_ms at 10 a max_ms of 9 fails and 10 passes. The
    // first row shows that a disabled section skips the checks, since the level `trace` would fail
    // in an enabled one.
    const Case cases[] = {
        {"{enabled: false, log_level: trace}", "<passes>"},
        {"{enabled: true}", "enabled but no `sinks` are configured"},
        {"{enabled: true, log_level: WARN, sinks: [{kind: syslog, address: 'c:514'}]}",
         "log_level 'WARN' must be error, warn, info or debug"},
        {"{enabled: true, queue_capacity: 9, sinks: [{kind: syslog, address: 'c:514'}]}",
         "queue_capacity must be at least 10"},
        {"{enabled: true, queue_capacity: 10, sinks: [{kind: syslog, address: 'c:514'}]}", "<passes>"},
        {"{enabled: true, batch: {max_events: 0}, sinks: [{kind: syslog, address: 'c:514'}]}", kBatch},
        {"{enabled: true, batch: {max_bytes: 1023}, sinks: [{kind: syslog, address: 'c:514'}]}", kBatch},
        {"{enabled: true, batch: {max_bytes: 1024}, sinks: [{kind: syslog, address: 'c:514'}]}", "<passes>"},
        {"{enabled: true, batch: {flush_secs: 0}, sinks: [{kind: syslog, address: 'c:514'}]}", kBatch},
        {"{enabled: true, retry: {max_attempts: 0}, sinks: [{kind: syslog, address: 'c:514'}]}", kRetry},
        {"{enabled: true, retry: {initial_ms: 0}, sinks: [{kind: syslog, address: 'c:514'}]}", kRetry},
        {"{enabled: true, retry: {initial_ms: 10, max_ms: 9}, sinks: [{kind: syslog, address: 'c:514'}]}", kRetry},
        {"{enabled: true, retry: {initial_ms: 10, max_ms: 10}, sinks: [{kind: syslog, address: 'c:514'}]}", "<passes>"},
    };
    // The YAML is printed on a mismatch because several rows expect the same message.
    for (const auto& c : cases) EXPECT_EQ(siem_outcome(c.yaml), c.expected) << c.yaml;
}

TEST(SiemValidate, SinkRows) {
    // `sinks` is only the YAML list; the loop below wraps it in an enabled section. `expected`
    // includes the index and label that validate() puts before the sink's own message.
    struct Case {
        std::string_view sinks;
        std::string_view expected;
    };
    // The first rows pin the labels: a name of spaces falls back to syslog-1 and collides with a
    // second sink really named that, while ' a ' and 'a' stay distinct. The two long app names
    // have 48 and 49 characters, one on each side of the limit. An api_key with only a username
    // and one with only a password expect different messages, which fixes the order of the tests
    // in check_elastic.
    const Case cases[] = {
        {"[{kind: syslog, address: 'a:1'}, {kind: syslog, address: 'b:2'}]", "<passes>"},
        {"[{name: syslog-2, kind: syslog, address: 'a:1'}, {kind: syslog, address: 'b:2'}]",
         "sinks[1] (syslog-2): duplicate sink name"},
        {"[{name: '  ', kind: syslog, address: 'a:1'}, {name: syslog-1, kind: syslog, address: 'b:2'}]",
         "sinks[1] (syslog-1): duplicate sink name"},
        {"[{name: ' a ', kind: syslog, address: 'a:1'}, {name: a, kind: syslog, address: 'b:2'}]", "<passes>"},
        {"[{kind: syslog, address: 'a:1', sources: [audit, Audit]}]",
         "sinks[0] (syslog-1): source 'Audit' must be audit, alerts or logs"},
        {"[{kind: syslog, address: collector}]", "sinks[0] (syslog-1): address 'collector' must be host:port"},
        {"[{kind: syslog, address: ':514'}]", "sinks[0] (syslog-1): address ':514' must be host:port"},
        {"[{kind: syslog, address: 'collector:70000'}]",
         "sinks[0] (syslog-1): address 'collector:70000' must be host:port"},
        {"[{kind: syslog, address: '[fd00::1]:6514'}]", "<passes>"},
        {"[{kind: syslog, address: 'c:514', facility: local9}]", "sinks[0] (syslog-1): unknown facility 'local9'"},
        {"[{kind: syslog, address: 'c:514', facility: ''}]", "sinks[0] (syslog-1): unknown facility ''"},
        {"[{kind: syslog, address: 'c:514', app_name: 'a b'}]",
         "sinks[0] (syslog-1): app_name must be 1-48 printable ASCII characters without spaces"},
        {"[{kind: syslog, address: 'c:514', app_name: ''}]",
         "sinks[0] (syslog-1): app_name must be 1-48 printable ASCII characters without spaces"},
        {"[{kind: syslog, address: 'c:514', app_name: aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeee}]", "<passes>"},
        {"[{kind: syslog, address: 'c:514', app_name: aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeef}]",
         "sinks[0] (syslog-1): app_name must be 1-48 printable ASCII characters without spaces"},
        {"[{kind: syslog, address: 'c:514', protocol: udp, framing: newline}]",
         "sinks[0] (syslog-1): framing applies to tcp/tls only"},
        {"[{kind: syslog, address: 'c:514', protocol: udp}]", "<passes>"},
        {"[{kind: syslog, address: 'c:514', protocol: tcp, ca_cert: ''}]",
         "sinks[0] (syslog-1): ca_cert is only used with protocol tls"},
        {"[{kind: syslog, address: 'c:514', protocol: tls}]", "<passes>"},
        {"[{kind: splunk_hec, url: 'https://s/services/collector', token: '  '}]",
         "sinks[0] (splunk_hec-1): token is empty"},
        // A line break, as a secret file read whole ends.
        {"[{kind: splunk_hec, url: 'https://s/services/collector', token: \"abc\\n\"}]",
         "sinks[0] (splunk_hec-1): token holds a control character"},
        {"[{kind: elastic, url: 'https://e', api_key: \"k\\r\\n\"}]",
         "sinks[0] (elastic-1): api_key holds a control character"},
        {"[{kind: webhook, url: 'ftp://collector/x'}]", "sinks[0] (webhook-1): URL must be http(s)"},
        {"[{kind: webhook, url: 'HTTPS://collector/x'}]", "<passes>"},
        {"[{kind: elastic, url: 'https://e'}]", "<passes>"},
        {"[{kind: elastic, url: 'https://e', index: logs/2024}]",
         "sinks[0] (elastic-1): index 'logs/2024' is not a valid index name"},
        {"[{kind: elastic, url: 'https://e', index: 'a b'}]",
         "sinks[0] (elastic-1): index 'a b' is not a valid index name"},
        {"[{kind: elastic, url: 'https://e', api_key: k, username: u}]",
         "sinks[0] (elastic-1): use api_key or username/password, not both"},
        {"[{kind: elastic, url: 'https://e', api_key: k, password: p}]",
         "sinks[0] (elastic-1): username and password go together"},
        {"[{kind: elastic, url: 'https://e', password: p}]", "sinks[0] (elastic-1): username and password go together"},
        {"[{kind: elastic, url: 'https://e', username: u, password: p}]", "<passes>"},
    };
    for (const auto& c : cases) {
        // The other fields keep their defaults, which have to pass validate() themselves, because
        // the section limits are tested before any sink.
        EXPECT_EQ(siem_outcome("{enabled: true, sinks: " + std::string(c.sinks) + "}"), c.expected) << c.sinks;
    }
    // This case stays out of the table because the end of its message is the URL parser's own
    // wording, which the test does not fix.
    const auto bad_url = siem_outcome("{enabled: true, sinks: [{kind: webhook, url: 'not a url'}]}");
    EXPECT_TRUE(bad_url.starts_with("sinks[0] (webhook-1): invalid URL: ")) << bad_url;
    // A text longer than the prefix shows that the parser's reason was appended and was not empty.
    EXPECT_GT(bad_url.size(), std::string_view("sinks[0] (webhook-1): invalid URL: ").size());
}

TEST(SiemValidate, Facilities) {
    // Code 0 is a real facility (kern), so a refusal is an empty optional and not a zero.
    struct Case {
        std::string_view text;
        std::optional<std::uint8_t> code;
    };
    // Words are tried in other cases and with outer spaces, so ' Local3 ' gives 19. The upper edge
    // has both neighbours: local7 and 23 pass, local8 and 24 fail. 'local' has no digit after it,
    // falls through to the number parser and is refused for its letters; '+' fails because nothing
    // is left once the sign is dropped.
    const Case cases[] = {
        {"kern", 0},        {"USER", 1},          {"authpriv", 10},        {"ftp", 11},
        {" Local3 ", 19},   {"local0", 16},       {"local7", 23},          {"16", 16},
        {"0", 0},           {"23", 23},           {"24", std::nullopt},    {"local8", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"local", std::nullopt},
        {"+3", 3},          {"+23", 23},          {"+24", std::nullopt},   {"++3", std::nullopt},
        {"+", std::nullopt},
    };
    // The parser is called directly because validate() only tests whether a facility parses, and
    // would not show a wrong code.
    for (const auto& c : cases) EXPECT_EQ(parse_syslog_facility(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace kelm::siem
