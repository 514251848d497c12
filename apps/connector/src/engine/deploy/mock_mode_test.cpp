/*
 * Runs check_mock_mode over a table of small flows, each with its own registry names and protected
 * environment, and compares the complete lists of issues and warnings as text. MockTable stands in
 * for the mock services, so that the registry and the outcome of checking a flow's `mocks` are set
 * by the test. A separate test passes no mock services at all.
 */
#include "engine/deploy/mock_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/deploy/deploy_test_support.hpp"

namespace kelm::pipeline::deploy {
namespace {

using testing::lines;

// The registry holds `names`; a flow's `mocks` object declares its member
// names, and anything else is refused with one message.
class MockTable final : public MockServices {
public:
    explicit MockTable(std::vector<std::string> names) : names_(std::move(names)) {}
    // Gives the names back in the order they were listed, unsorted, so the checks cannot lean on a
    // sorted registry.
    std::vector<std::string> registry_names() const override { return names_; }
    std::expected<std::vector<std::string>, std::vector<std::string>> check_flow_mocks(
        const nlohmann::json& mocks) const override {
        // Two messages, so that a check passing on only the first one is noticed.
        if (!mocks.is_object()) return std::unexpected(std::vector<std::string>{"mocks must be an object", "second"});
        std::vector<std::string> names;
        for (const auto& item : mocks.items()) names.push_back(item.key());
        return names;
    }
    // Does nothing, because check_mock_mode only asks for names and never installs a flow's mocks.
    void install_flow_mocks(const nlohmann::json*) const override {}

private:
    std::vector<std::string> names_;
};

constexpr std::string_view kMockWarning = "mock mode: this node talks to a mock service, nothing leaves the connector";

TEST(MockMode, EachNodeInMockModeNeedsAService) {
    // The table's nodes all have the id `n`, so one expected warning line serves every case.
    const std::string warn = std::string("n|") + std::string(kMockWarning);
    // `registry` fills the MockTable, and an empty `protected_env` means the environment is not
    // protected. Issues and warnings are the full expected lists in the order they are raised, so
    // an extra finding fails the case too.
    struct Case {
        std::string_view name;
        std::string_view doc;
        std::vector<std::string> registry;
        std::optional<std::string> protected_env;
        std::vector<std::string> issues;
        std::vector<std::string> warnings;
    };
    // Some cases depend on details of their input. The registry `wms, erp` must come out sorted as
    // `erp, wms` in the message. With `mock_service` 5 the node has no usable name and takes the
    // only service, `erp`; had it fallen back to the `sftp` object, `gone` would be reported. The
    // protected case has a service available, so its issue can come only from the refusal. The
    // refused `mocks` shows the flow's issues ahead of the node's.
    const Case cases[] = {
        {"one service known: it is used",
         R"({"nodes":[{"id":"n","type":"http","mock":true}]})",
         {"erp"},
         {},
         {},
         {warn}},
        {"several known: the node must choose",
         R"({"nodes":[{"id":"n","type":"http","mock":true}]})",
         {"wms", "erp"},
         {},
         {"n|`mock` is on and several mock services exist (erp, wms): set `mock_service`"},
         {warn}},
        {"none anywhere",
         R"({"nodes":[{"id":"n","type":"http","use_mock":true}]})",
         {},
         {},
         {"n|`mock` is on but no mock service is defined (flow `mocks` or mocks.json)"},
         {warn}},
        {"a named service when none exists",
         R"({"nodes":[{"id":"n","type":"http","mock":true,"mock_service":"erp"}]})",
         {},
         {},
         {"n|mock service 'erp' is not defined (known: none)"},
         {warn}},
        {"a named service that exists",
         R"({"nodes":[{"id":"n","type":"http","mock":true,"mock_service":"b"}]})",
         {"a", "b"},
         {},
         {},
         {warn}},
        {"the flow's own services count",
         R"({"mocks":{"zeta":{}},"nodes":[{"id":"n","type":"http","mock":true,"mock_service":"x"}]})",
         {"alpha"},
         {},
         {"n|mock service 'x' is not defined (known: alpha, zeta)"},
         {warn}},
        {"an sftp node needs no service", R"({"nodes":[{"id":"n","type":"sftp","mock":true}]})", {}, {}, {}, {warn}},
        {"mock mode from the sftp object works on a directory: its service is not looked up",
         R"({"nodes":[{"id":"n","type":"http","sftp":{"use_mock":true,"mock_service":"gone"}}]})",
         {"erp"},
         {},
         {},
         {warn}},
        {"an SFTP source mocked in its sftp object needs no service",
         R"({"nodes":[{"id":"n","type":"source","match":"sftp:p","sftp":{"mock":true,"mock_service":"ex-partner"}}]})",
         {},
         {},
         {},
         {warn}},
        {"a node's own mock flag keeps the check, whatever its sftp object says",
         R"({"nodes":[{"id":"n","type":"http","mock":true,"sftp":{"mock":true,"mock_service":"gone"}}]})",
         {"erp"},
         {},
         {"n|mock service 'gone' is not defined (known: erp)"},
         {warn}},
        {"a node's own mock_service that is no text hides the sftp one",
         R"({"nodes":[{"id":"n","type":"http","mock":true,"mock_service":5,"sftp":{"mock_service":"gone"}}]})",
         {"erp"},
         {},
         {},
         {warn}},
        {"only the boolean true turns mock mode on",
         R"({"nodes":[{"id":"n","type":"http","mock":"true"}]})",
         {},
         {},
         {},
         {}},
        {"a disabled node is ignored",
         R"({"nodes":[{"id":"n","type":"http","mock":true,"disabled":true}]})",
         {},
         {},
         {},
         {}},
        {"a protected environment refuses mock mode alone",
         R"({"nodes":[{"id":"n","type":"http","mock":true}]})",
         {"erp"},
         "prod",
         {"n|`mock` is refused in the protected environment 'prod': remove it, or deploy the flow without mocks"},
         {}},
        {"a service in both the flow and mocks.json",
         R"({"mocks":{"erp":{},"b":{}},"nodes":[]})",
         {"erp"},
         {},
         {"-|mock service 'erp' is defined in both the flow and mocks.json"},
         {}},
        {"a flow `mocks` that is refused gives its messages and no services",
         R"({"mocks":[1],"nodes":[{"id":"n","type":"http","mock":true}]})",
         {},
         {},
         {"-|mocks must be an object", "-|second",
          "n|`mock` is on but no mock service is defined (flow `mocks` or mocks.json)"},
         {warn}},
        {"a null `mocks` declares nothing", R"({"mocks":null,"nodes":[]})", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // The cases share the same two checks below, so a failure needs the case name to be traced
        // to its row.
        SCOPED_TRACE(c.name);
        const MockTable mocks(c.registry);
        const auto found = check_mock_mode(testing::flow(c.doc), &mocks, c.protected_env);
        // Compares whole vectors, so the order of the findings counts and not just their presence.
        EXPECT_EQ(lines(found.issues), c.issues);
        EXPECT_EQ(lines(found.warnings), c.warnings);
    }
}

// The flow declares `erp` itself, but a null pointer means its `mocks` is never read. The node is
// therefore told that no service is defined, and the flow as a whole gets no issue of its own.
TEST(MockMode, WithoutMockServicesNothingIsKnown) {
    const auto found = check_mock_mode(
        testing::flow(R"({"mocks":{"erp":{}},"nodes":[{"id":"n","type":"http","mock":true}]})"), nullptr, std::nullopt);
    EXPECT_EQ(lines(found.issues),
              std::vector<std::string>{"n|`mock` is on but no mock service is defined (flow `mocks` or mocks.json)"});
}

}  // namespace
}  // namespace kelm::pipeline::deploy
