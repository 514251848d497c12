// The offline engine checks a document as the service's deploy would: the
// `import` and `test` commands report what a deploy of it reports, so what
// the service resolves (webhook secrets, the flow's own mock services) the
// offline engine resolves too.
#include "startup/offline_engine.hpp"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/deploy/flow_runtime.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::startup {
namespace {

// Named both in the flow's text and in the setenv calls, so the two cannot drift apart.
constexpr const char* kSecretVariable = "KELM_OFFLINE_ENGINE_TEST_SECRET";

// The raw string is split around the variable's name, giving
// `"secret":"${KELM_OFFLINE_ENGINE_TEST_SECRET}"`.
std::string webhook_flow() {
    return std::string(R"({"nodes":[
      {"id":"src","type":"source","match":"webhook:orders",
       "webhook":{"signature":{"scheme":"hmac_sha256","header":"x-signature","secret":"${)") +
           kSecretVariable + R"(}"}}},
      {"id":"keep","type":"sink","sink":"storage"}],
     "edges":[{"id":"e1","from":"src","to":"keep"}]})";
}

// `mock_service` is pasted directly after `"mock":true`, so it must be empty or start with a
// comma, as in `,"mock_service":"gone"`.
std::string mocked_http_flow(const std::string& mock_service) {
    return R"({"mocks":{"erp":{"endpoints":[{"method":"POST","path":"/payments","response":{"status":201}}]}},
     "nodes":[
      {"id":"src","type":"source","match":"orders:web"},
      {"id":"call","type":"http","method":"POST","url":"https://erp.example.com/payments","mock":true)" +
           mock_service + R"(},
      {"id":"keep","type":"sink","sink":"storage"}],
     "edges":[{"id":"e1","from":"src","to":"call"},{"id":"e2","from":"call","to":"keep"}]})";
}

// Prepares `text` on a new engine and returns each finding as "node|message", with "-" for one
// that belongs to no node. A function returning a value cannot use ASSERT, so failures are
// recorded with EXPECT and a placeholder is returned that matches no expected list.
std::vector<std::string> issues_of(const std::string& text) {
    auto engine = OfflineEngine::create({});
    EXPECT_TRUE(engine) << engine.error().message;
    if (!engine) return {"no engine"};
    auto doc = pipeline::model::FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc) << doc.error().message;
    if (!doc) return {"no document"};
    // Blocks until the engine's own thread has finished the preparation.
    const auto findings =
        (*engine)->run(pipeline::deploy::prepare_flow((*engine)->executor(), (*engine)->services(), *doc));
    std::vector<std::string> out;
    for (const auto& issue : findings.issues) out.push_back(issue.node_id.value_or("-") + "|" + issue.message);
    return out;
}

TEST(OfflineEngine, ChecksWebhookSecretsAndTheFlowsMocksAsTheServiceDoes) {
    struct Case {
        const char* name;
        std::string doc;
        bool secret_set;
        std::vector<std::string> issues;
    };
    // The secret cases differ only in the environment, the mock cases only in the service named.
    // With no name the flow's single service `erp` answers; "gone" is refused and the message
    // lists `erp` as known.
    const Case cases[] = {
        {"a webhook secret from the environment", webhook_flow(), true, {}},
        {"the same secret unset",
         webhook_flow(),
         false,
         {std::string("src|environment variable ") + kSecretVariable + " (the webhook secret) is not set or empty"}},
        {"a mocked node served by the flow's own mock service", mocked_http_flow(""), false, {}},
        {"a mocked node naming a service nobody defines",
         mocked_http_flow(R"(,"mock_service":"gone")"),
         false,
         {"call|mock service 'gone' is not defined (known: erp)"}},
    };
    // The variable is set or removed for each case, so neither the order of the cases nor the
    // caller's environment matters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.secret_set)
            ::setenv(kSecretVariable, "shared-key", 1);
        else
            ::unsetenv(kSecretVariable);
        EXPECT_EQ(issues_of(c.doc), c.issues);
    }
    ::unsetenv(kSecretVariable);
}

}  // namespace
}  // namespace kelm::startup
