// Sources whose `match` selects a kind with settings of its own (schedules,
// polled files and mailboxes, webhooks), judged inside the flow check.
#include "engine/check/check_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

using testing::expect_golden;

// Resolves one name and no other, so a document can show both a secret that is found and one that
// is not. The resolver is asked for the bare name, without the `${}` around it.
FlowCheckEnv env_with_hook_secret() {
    FlowCheckEnv env;
    env.resolve_ref = [](std::string_view ref) -> std::optional<std::string> {
        if (ref == "HOOK_SECRET") return std::string("topsecret");
        return std::nullopt;
    };
    return env;
}

// Follows one key through three sources. "a" fails on minute 61 before the key is claimed, "b"
// then takes `schedule:nightly`, and "c" is the duplicate and names "b", not "a". "d" has a valid
// general form and is refused by the kind check, while "e" has nothing after the colon and stops
// at the form check.
TEST(SourceKindChecks, ScheduleAndPollingSourcesAreJudgedBeforeTheirKeyIsTaken) {
    expect_golden(
        {"a failing schedule registers no key, so the next source with it is no duplicate",
         R"({"nodes":[{"id":"a","type":"source","match":"schedule:nightly","cron":"61 * * * *"},
                      {"id":"b","type":"source","match":"schedule:nightly","cron":"30 0 * * *"},
                      {"id":"c","type":"source","match":"schedule:nightly","cron":"0 1 * * *"},
                      {"id":"d","type":"source","match":"sftp:*"},
                      {"id":"e","type":"source","match":"schedule:"}]})",
         {"a|-|invalid cron expression '61 * * * *': minute value 61 is out of range 0-59",
          "c|-|`match` 'schedule:nightly' is already used by source 'b' (flow 'Main'); this source is in "
          "flow 'Main'",
          "d|-|sftp id '*' must be 1-64 characters of letters, digits, '-', '_' or '.' (match `sftp:{id}`; no "
          "wildcard)",
          "e|-|`match` must be `*`, `{source}:*` or `{source}:{machine id}`"},
         {}});
}

// A webhook failure must not take the route away. "star" fails on its match and "unset" on its
// secret, yet both still feed a pipeline; "plain" has a null `webhook` and counts as having no
// webhook settings at all.
TEST(SourceKindChecks, WebhookSourcesKeepTheirRouteWhenTheirSettingsFail) {
    const auto env = env_with_hook_secret();
    auto result = check_flow(testing::flow_doc(R"({"nodes":[
            {"id":"good","type":"source","match":"webhook:orders",
             "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${HOOK_SECRET}"},
                        "capture_headers":["X-B","x-a","X-B"],"allow_ips":["10.0.0.0/8"]}},
            {"id":"star","type":"source","match":"*",
             "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${HOOK_SECRET}"}}},
            {"id":"unset","type":"source","match":"webhook:other",
             "webhook":{"signature":{"scheme":"hmac_sha256","header":"X-Signature","secret":"${MISSING}"}}},
            {"id":"plain","type":"source","match":"webhook:plain","webhook":null}]})"),
                             env);
    EXPECT_EQ(testing::finding_lines(result.issues),
              (std::vector<std::string>{
                  "star|-|a webhook source needs `match` `webhook:{name}` (name: letters, digits, '-', '_', '.'; got "
                  "'*')",
                  "unset|-|environment variable MISSING (the webhook secret) is not set or empty"}));
    // All four sources have a route, but one webhook entry exists: two checks failed and "plain"
    // was not checked as a webhook.
    ASSERT_EQ(result.route_inputs.size(), 4u);
    ASSERT_EQ(result.webhook_sources.size(), 1u);
    const auto& route = result.webhook_sources.at("good");
    EXPECT_EQ(route.name, "orders");
    EXPECT_EQ(route.source_id, "good");
    EXPECT_EQ(route.secret, "topsecret");
    // Header names are lower-cased, sorted and listed once: X-B, x-a, X-B becomes x-a, x-b.
    EXPECT_EQ(route.capture_headers, (std::vector<std::string>{"x-a", "x-b"}));
    ASSERT_EQ(route.allowed_networks.size(), 1u);
    EXPECT_EQ(route.allowed_networks[0].prefix, 8);
    EXPECT_EQ(result.failed_nodes, (IdSet{"star", "unset"}));
    // The resolved secret is kept in the route, so this guards against it leaking into a message
    // shown to users.
    for (const auto& issue : result.issues) EXPECT_EQ(issue.message.find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace kelm::pipeline::check
