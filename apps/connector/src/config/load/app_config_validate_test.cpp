// The whole validation: the shipped configurations pass, the first failing
// step wins over every later one, and a load reports validation's message.
#include <kelm_testing/checkout_paths.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"
#include "core/core_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::outcome;

// Both texts go to outcome as its second argument with the empty mapping "{}" as the first, so
// each is judged as it stands. "<passes>" is the result when no step fails; otherwise the result
// is the message of the failing step.
TEST(AppConfigValidate, ShippedConfigurationsPass) {
    const auto examples = kelm::checkout::source_dir() / "examples/config.yaml";
    std::ifstream in(examples);
    // ASSERT ends the test here, since an unreadable file would leave an empty text and the check
    // below would judge that instead of the example.
    ASSERT_TRUE(in.good()) << examples;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(outcome("{}", text.str()), "<passes>");
    // The loader would substitute this reference; read raw it is no URL.
    std::string full = core::test_support::full_config_text();
    const std::string teams = "${TEAMS_WEBHOOK_URL}";
    // If the reference is no longer in the text, find gives npos and replace throws
    // std::out_of_range, so the test fails instead of silently checking another text. One
    // occurrence is replaced, the first.
    full.replace(full.find(teams), teams.size(), "https://teams.example/hook");
    EXPECT_EQ(outcome("{}", full), "<passes>");
}

// Each row breaks at least two steps at once and expects the message of the earlier one.
// Neighbouring rows overlap, which ties the steps into one chain. With keep 0 and approver_role
// viewer the versions message must come back; if promotion ran first, the row would get the text
// that the next row expects.
TEST(AppConfigValidate, EarlierStepWins) {
    // The views point at string literals, which outlive the loop. `over` is YAML in flow style,
    // and `expected` is the complete message.
    struct Case {
        std::string_view what;
        std::string_view over;
        std::string_view expected;
    };
    // Rows follow the order of the steps, so moving or adding a step means changing the rows on
    // both sides of it. Both faults in a row must stay real: if the later setting became valid,
    // the row would still pass but would no longer prove an order.
    const Case cases[] = {
        {"name before everything",
         "connector: {name: '', poll_interval_ms: 0, bind_addr: ''}\nversions: {keep: 0}\nha: {enabled: true}",
         "connector.name is required"},
        {"step 1 before step 2", "connector: {poll_interval_ms: 0, push_endpoint: 'https://p'}",
         "connector.poll_interval_ms must be > 0"},
        {"cors at the end of step 1, before step 2", "connector: {cors_origins: ['*'], push_endpoint: 'https://p'}",
         "connector.cors_origins: '*' is not allowed; list the allowed origins"},
        {"push before headers", "connector: {push_endpoint: 'https://p', push_headers: {'a b': v}}",
         "connector.hmac_secret is required when connector.push_endpoint is set"},
        {"headers before listener", "connector: {push_headers: {Host: v}, bind_addr: ''}",
         "connector.push_headers: 'Host' is set by the pusher itself (signature / body headers)"},
        {"listener before oidc", "auth: {session_ttl_secs: 1, oidc: {issuer: ''}}",
         "auth.session_ttl_secs must be >= 60"},
        {"oidc before environment", "auth: {oidc: {issuer: ''}}\nenvironment: {name: ''}",
         "auth.oidc.issuer is required"},
        {"environment before versions", "environment: {name: 'a b'}\nversions: {keep: 0}",
         "environment.name must be 1-32 characters: letters, digits, '-' and '_' (e.g. dev, staging, prod)"},
        {"versions before promotion", "versions: {keep: 0}\npromotion: {approver_role: viewer}",
         "versions.keep must be >= 1 (omit it to keep every version)"},
        {"promotion before git", "promotion: {approver_role: viewer}\ngit: {auto_commit: true}",
         "promotion.approver_role must be admin or editor"},
        {"git before finance", "git: {auto_commit: true}\nfinance: {go_live: {ttl_hours: 0}}",
         "git.auto_commit needs git.repo (a local repository path)"},
        {"finance before packages", "finance: {go_live: {ttl_hours: 0}}\npackages: {catalogue_url: 'ftp://x'}",
         "finance.go_live.ttl_hours must be 1-8760"},
        {"packages before delivery",
         "packages: {catalogue_url: 'ftp://x'}\nconnector: {health_report: {enabled: true, endpoint: ''}}",
         "packages.catalogue_url must be an http(s) URL"},
        {"delivery before insight",
         "connector: {health_report: {enabled: true, endpoint: ''}}\ninsight: {sla: {flush_secs: 0}}",
         "connector.health_report.endpoint is required when enabled"},
        {"insight before assurance", "insight: {sla: {flush_secs: 0}}\nassurance: {sweep_ms: 1}",
         "insight: insight.sla: flush_secs >= 1, evaluate_secs >= 5, window_minutes >= 1, min_requests >= 1"},
        {"assurance before machine sources", "assurance: {sweep_ms: 1}\nadapters: {modbus: {enabled: true}}",
         "assurance: assurance.sweep_ms must be at least 10"},
        {"machine before stream sources", "adapters: {modbus: {enabled: true}}\nnats: {enabled: true}",
         "At least one Modbus device required when enabled"},
        {"stream sources before printers",
         "nats: {enabled: true}\nprinters: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: zebra}, {id: "
         "p, transport: {kind: tcp, host: h, port: 1}, protocol: zebra}]",
         "At least one NATS device required when enabled"},
        {"printers before transform",
         "printers: [{id: p, transport: {kind: tcp, host: h, port: 1}, protocol: zebra}, {id: p, transport: {kind: "
         "tcp, host: h, port: 1}, protocol: zebra}]\ntransform: {on_error: retry}",
         "printers: duplicate printer id 'p'"},
        {"transform before ha", "transform: {on_error: retry}\nha: {enabled: true, lease_ttl_secs: 1}",
         "transform.on_error must be passthrough|drop|fail (got 'retry')"},
    };
    // The message is compared whole, so a later step's message appended to the first would fail
    // too. EXPECT lets the remaining rows run after a mismatch, and `what` names the broken pair.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.over), c.expected) << c.what;
}

}  // namespace
}  // namespace kelm::config
