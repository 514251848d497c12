// The connector, push, header, listener and delivery checks, row by row,
// and the audit retention warning.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::outcome;
using validate_testing::Row;

// Runs small YAML fragments through the configuration checks and compares the one message that
// comes back with the exact text expected. A table row holds a label, a fragment and either an
// error message or "<passes>"; expect_rows works through a table, and outcome gives the same
// answer for a single fragment. Since one message is returned per fragment, rows with several
// missing or bad settings also fix the order of the checks. Findings that do not refuse a
// configuration are read from a log capture instead, because the outcome is still "<passes>".
TEST(ValidateConnector, BasicsAndCors) {
    const Row rows[] = {
        {"empty name", "connector: {name: ''}", "connector.name is required"},
        {"poll 0", "connector: {poll_interval_ms: 0}", "connector.poll_interval_ms must be > 0"},
        {"read timeout 0", "connector: {adapter_read_timeout_ms: 0}", "connector.adapter_read_timeout_ms must be > 0"},
        {"wildcard origin", "connector: {cors_origins: ['https://a.example', '*']}",
         "connector.cors_origins: '*' is not allowed; list the allowed origins"},
        {"wildcard with blanks", "connector: {cors_origins: [' * ']}",
         "connector.cors_origins: '*' is not allowed; list the allowed origins"},
        {"listed origins", "connector: {cors_origins: ['https://a.example', 'http://*.b.example']}", "<passes>"},
    };
    expect_rows(rows);
}

TEST(ValidateConnector, PushEndpoint) {
    // A blank endpoint counts as not set: three spaces pass without a secret, while a real URL
    // needs one. An empty `backfill: {}` already requires the push endpoint, because the presence
    // of the section decides. For batch the `enabled` switch decides, and an empty batch.endpoint
    // counts as none.
    const Row rows[] = {
        {"endpoint without secret", "connector: {push_endpoint: 'https://hub.example/in'}",
         "connector.hmac_secret is required when connector.push_endpoint is set"},
        {"endpoint with secret", "connector: {push_endpoint: 'https://hub.example/in', hmac_secret: s}", "<passes>"},
        {"blank endpoint, empty secret", "connector: {push_endpoint: '   '}", "<passes>"},
        {"backfill without endpoint", "connector: {backfill: {}}",
         "connector.backfill replays through the push endpoint: set connector.push_endpoint"},
        {"batch without endpoints", "connector: {batch: {enabled: true}}",
         "connector.batch.enabled needs connector.push_endpoint or connector.batch.endpoint"},
        {"batch with empty endpoint", "connector: {batch: {enabled: true, endpoint: ''}}",
         "connector.batch.enabled needs connector.push_endpoint or connector.batch.endpoint"},
        {"batch with own endpoint", "connector: {batch: {enabled: true, endpoint: 'https://b.example'}}", "<passes>"},
        {"batch off", "connector: {batch: {enabled: false}}", "<passes>"},
    };
    expect_rows(rows);
}

// `n` valid headers, then `extra` entries as written.
std::string headers_yaml(int n, std::string_view extra = "") {
    std::string yaml = "connector: {push_headers: {";
    // Names run from X-H100 upwards and must differ, or the map would hold fewer than `n` entries;
    // n = 17 ends at X-H116. The inner parentheses build a std::string first: without them two
    // character pointers would be added, which does not compile.
    for (int i = 0; i < n; ++i) yaml += (i ? ", " : "") + ("X-H" + std::to_string(100 + i)) + ": v";
    // `extra` lands before the two closing braces, so it has to bring its own leading comma.
    return yaml + std::string(extra) + "}}";
}

TEST(ValidatePushHeaders, CountNamesAndValues) {
    // The limit is inclusive: 16 headers pass and 17 do not.
    EXPECT_EQ(outcome(headers_yaml(16)), "<passes>");
    EXPECT_EQ(outcome(headers_yaml(17)), "connector.push_headers lists 17 headers (at most 16)");
    // The count is decided before any name is looked at.
    EXPECT_EQ(outcome(headers_yaml(16, ", 'bad name': v")), "connector.push_headers lists 17 headers (at most 16)");

    // Control characters split two ways: a tab passes, while a line feed and DEL (0x7F) are
    // refused. The YAML values stand in double quotes because YAML decodes \n and \x7F only there;
    // the backslash is doubled in C++ so that the escape reaches the YAML parser undecoded.
    const Row rows[] = {
        {"space in name", "connector: {push_headers: {'bad name': v}}",
         "connector.push_headers: 'bad name' is not a valid header name"},
        {"empty name", "connector: {push_headers: {'': v}}", "connector.push_headers: '' is not a valid header name"},
        {"trace header", "connector: {push_headers: {X-Kelm-Trace: v}}",
         "connector.push_headers: 'X-Kelm-Trace' is set by the pusher itself (signature / body headers)"},
        {"content type", "connector: {push_headers: {Content-Type: v}}",
         "connector.push_headers: 'Content-Type' is set by the pusher itself (signature / body headers)"},
        {"signature", "connector: {push_headers: {x-signature: v}}",
         "connector.push_headers: 'x-signature' is set by the pusher itself (signature / body headers)"},
        {"tab in value", "connector: {push_headers: {X-Custom: \"a\\tb\"}}", "<passes>"},
        {"non-ASCII value", "connector: {push_headers: {X-Custom: \"caf\\u00e9\"}}", "<passes>"},
        {"line feed in value", "connector: {push_headers: {X-Custom: \"a\\nb\"}}",
         "connector.push_headers.X-Custom: the value is not a valid header value (control characters?)"},
        {"DEL in value", "connector: {push_headers: {X-Custom: \"a\\x7Fb\"}}",
         "connector.push_headers.X-Custom: the value is not a valid header value (control characters?)"},
        // Names are visited in byte order: A-Bad comes before B-Good.
        {"key order", "connector: {push_headers: {B-Host: \"x\\ny\", A-Bad: \"x\\ny\"}}",
         "connector.push_headers.A-Bad: the value is not a valid header value (control characters?)"},
    };
    expect_rows(rows);
}

TEST(ValidateListener, BindSessionsAudit) {
    // 59 and 60 stand on either side of the session limit, which is inclusive. A retention of 0
    // days is an error, unlike the short but positive periods of the next test.
    const Row rows[] = {
        {"blank bind", "connector: {bind_addr: '  '}", "connector.bind_addr must not be empty"},
        {"short session", "auth: {session_ttl_secs: 59}", "auth.session_ttl_secs must be >= 60"},
        {"session 60", "auth: {session_ttl_secs: 60}", "<passes>"},
        {"audit 0", "auth: {audit: {retention_days: 0}}", "auth.audit.retention_days must be >= 1"},
    };
    expect_rows(rows);
}

TEST(ValidateListener, ShortAuditRetentionOnlyWarns) {
    {
        // The block destroys this capture before the second one is created, so two captures do not
        // exist at the same time.
        load_testing::LogCapture log;
        EXPECT_EQ(outcome("auth: {audit: {retention_days: 1824}}"), "<passes>");
        // The whole captured text is compared, level and line end included, so a further line
        // logged by another check would also fail here.
        EXPECT_EQ(log.text(),
                  "warning auth.audit.retention_days = 1824 is below 5 years (1825): RFP NF-08 asks for at least 5 "
                  "years of audit logs\n");
    }
    load_testing::LogCapture log;
    EXPECT_EQ(outcome("auth: {audit: {retention_days: 1825}}"), "<passes>");
    EXPECT_EQ(log.text(), "");
}

TEST(ValidateDelivery, QueueHealthReportAndBatch) {
    constexpr std::string_view kBlock =
        "connector.push_queue.on_full: block needs push_queue.enabled: true and max_quota_mb > 0 (an unbounded or "
        "volatile queue cannot apply backpressure)";
    // The format is compared with its case: 'HMAC' is refused and quoted as written, whereas
    // transform.on_error accepts capitals.
    constexpr std::string_view kFormat = "connector.batch.format must be 'hmac' or 'kelmdesk' (got 'HMAC')";
    // The kelmdesk rows lack several settings at once and so fix an order: max_records is reported
    // before the missing token, and the token before the disabled queue. The row without
    // batch.endpoint sets push_endpoint and its secret, because with no endpoint at all the
    // general batch rule of the PushEndpoint test would apply too.
    const Row rows[] = {
        {"block on a disabled queue", "connector: {push_queue: {enabled: false, on_full: block}}", kBlock},
        {"block without quota", "connector: {push_queue: {enabled: true, max_quota_mb: 0, on_full: block}}", kBlock},
        {"block on a bounded queue", "connector: {push_queue: {enabled: true, on_full: block}}", "<passes>"},
        {"health report without endpoint", "connector: {health_report: {enabled: true, endpoint: ''}}",
         "connector.health_report.endpoint is required when enabled"},
        {"hmac batch of 0", "connector: {batch: {enabled: true, endpoint: 'https://b', max_records: 0}}",
         "connector.batch.max_records must be > 0"},
        {"kelmdesk batch of 0", "connector: {batch: {enabled: true, format: kelmdesk, endpoint: e, max_records: 0}}",
         "connector.batch.max_records must be > 0"},
        {"kelmdesk without token", "connector: {batch: {enabled: true, format: kelmdesk, endpoint: e}}",
         "connector.batch.format=kelmdesk requires connector.batch.api_token (a kd_ connector API key whose creator "
         "holds predictive.iot.ingest)"},
        {"kelmdesk without queue", "connector: {batch: {enabled: true, format: kelmdesk, endpoint: e, api_token: t}}",
         "connector.batch.format=kelmdesk requires connector.push_queue.enabled"},
        {"kelmdesk without endpoint",
         "connector: {push_endpoint: 'https://p', hmac_secret: s, push_queue: {enabled: true}, batch: {enabled: "
         "true, format: kelmdesk, api_token: t}}",
         "connector.batch.format=kelmdesk requires connector.batch.endpoint (the tenant /api/rpc/telemetry/batch "
         "URL)"},
        {"kelmdesk complete",
         "connector: {push_queue: {enabled: true}, batch: {enabled: true, format: kelmdesk, endpoint: e, api_token: "
         "t}}",
         "<passes>"},
        {"format in capitals", "connector: {batch: {enabled: true, endpoint: e, format: HMAC}}", kFormat},
    };
    expect_rows(rows);
}

}  // namespace
}  // namespace kelm::config
