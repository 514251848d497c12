// A flow that calls a package sub-flow, on the engine's real check, compile
// and deploy path: the sub-flow is inlined and runs; once the package is
// inactive the same flow fails its check.
#include <gtest/gtest.h>

#include "core/core_test_support.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/deploy/flow_deploy.hpp"
#include "engine/flow_test/dry_run.hpp"
#include "packages/installed_subflows.hpp"
#include "packages/package_file_records.hpp"

namespace kelm::package_tools {
namespace {

using pipeline::deploy::testing::DeployBench;

// The graph is source s, then package call c, then sink k. The `calls` value is "pkg:" plus the
// package name, a slash and the sub-flow id, so it must agree with the name and id that
// installed() builds below.
constexpr std::string_view kCaller = R"({"flows":[{"id":"main","name":"Main"}],"nodes":[
    {"id":"s","type":"source","flow":"main","match":"a:*"},
    {"id":"c","type":"subflow","flow":"main","calls":"pkg:com.example.pack/enrich"},
    {"id":"k","type":"sink","flow":"main","sink":"push"}],
  "edges":[{"id":"e1","from":"s","to":"c"},{"id":"e2","from":"c","to":"k"}]})";

// Builds an index map holding one package. With nullopt the package is active; a text marks it
// inactive and gives the reason, while payload and manifest stay the same, so the two halves of
// the test differ in that field alone.
packages::PackageMapRef installed(std::optional<std::string> inactive) {
    auto package = std::make_shared<packages::InstalledPackage>();
    package->payload = std::make_shared<const packages::Payload>(core::test_support::yaml_value<packages::Payload>(R"(
manifest: {name: com.example.pack, version: 1.0.0, title: T, description: D, author: A, license: MIT, requires: 2.0.0}
contents:
  subflows:
    - id: enrich
      title: Enrich
      nodes:
        - {id: in, type: subflow_in}
        - {id: tag, type: filter, when: 'true'}
        - {id: out, type: subflow_out}
      edges:
        - {from: in, to: tag}
        - {from: tag, to: out}
)"));
    package->record.manifest = package->payload->manifest;
    package->inactive = std::move(inactive);
    // The map key repeats the manifest name, which is the name the call in kCaller uses.
    return std::make_shared<const packages::PackageMap>(packages::PackageMap{{"com.example.pack", package}});
}

TEST(PackageSubflowDeploy, ACallDeploysAndRunsTheInlinedSubflowUntilThePackageIsInactive) {
    DeployBench bench(std::nullopt);
    bench.load();
    // Set before deploy, since the check resolves the package call through these services.
    bench.services.packages = std::make_shared<packages::InstalledSubflows>(installed(std::nullopt));
    const auto deployed = bench.deploy(kCaller);
    ASSERT_TRUE(deployed.has_value()) << (deployed ? "" : pipeline::deploy::testing::lines(deployed.error().issues)
                                                                    .front());
    // The caller's own source is the one key installed: inlining the sub-flow adds no source of
    // its own.
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"a:*"});

    pipeline::flow_test::FlowTestContext context;
    context.executor = bench.engine;
    context.builders = bench.services.builders;
    context.check_env = bench.services.check_env();
    // The test run starts at source s with the payload {"v": 1}, using the same builders and check
    // environment as the deploy.
    auto ran = bench.runtime.run(
        pipeline::flow_test::run_flow_test(context, pipeline::deploy::testing::flow(kCaller), "s", nlohmann::json{{"v", 1}}));
    ASSERT_TRUE(ran) << ran.error().message;
    std::vector<std::string> stepped;
    for (const auto& step : ran->steps) stepped.push_back(step.node_id + "|" + step.status);
    // An inlined node's id carries the call's reference, then '#' and its id inside the sub-flow.
    // Finding the step for `tag` with status ok shows that the inner filter itself ran, not just
    // that the call was accepted.
    EXPECT_NE(std::find_if(stepped.begin(), stepped.end(),
                           [](const std::string& s) { return s.find("pkg:com.example.pack/enrich#tag|ok") != std::string::npos; }),
              stepped.end())
        << ::testing::PrintToString(stepped);

    // After a restart that found the package's signature no longer valid.
    bench.services.packages = std::make_shared<packages::InstalledSubflows>(installed("signature no longer valid"));
    // The caller is unchanged, so a refusal can come only from the swapped package map.
    const auto refused = bench.deploy(kCaller);
    ASSERT_FALSE(refused.has_value());
    // The whole list is compared, so exactly one issue is expected, and it is on the calling node
    // c.
    EXPECT_EQ(pipeline::deploy::testing::lines(refused.error().issues),
              std::vector<std::string>{
                  "c|package sub-flow 'pkg:com.example.pack/enrich' is not available: package 'com.example.pack' is "
                  "not installed (or has no such sub-flow, or is inactive)"});
}

}  // namespace
}  // namespace kelm::package_tools
