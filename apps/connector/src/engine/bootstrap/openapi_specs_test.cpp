/*
 * Runs the loader over real files in a temporary directory and checks both of its outputs: what
 * the registry holds afterwards and which warnings were logged. One configuration mixes good
 * entries with one entry for each way of failing, which also shows that a failure does not stop
 * the entries after it.
 */
#include "engine/bootstrap/openapi_specs.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::bootstrap {
namespace {

using core::test_support::LogCapture;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the loader reads it.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(LoadOpenApiSpecs, ReadsJsonAndYamlFilesAndLogsWhatItLeavesOut) {
    secrets::testing::TempDir dir;
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    write_file(at("orders.json"),
               R"({"paths": {"/o": {"post": {"operationId": "create", "requestBody": {"content":
                  {"application/json": {"schema": {"type": "object"}}}}}}}})");
    write_file(at("stock.yaml"), "paths:\n  /s:\n    get:\n      operationId: list\n");
    // Valid YAML but not JSON, so "upper" can register only if the upper-case extension is sent to
    // the YAML reader.
    write_file(at("yaml.JSON"), "paths: {}\n");
    write_file(at("broken.json"), "{\"paths\": ");
    write_file(at("broken.yaml"), "paths: [\n");
    // Parses without error and fails only at registration, unlike the two broken files above.
    write_file(at("nopaths.json"), "{\"openapi\": \"3.0.0\"}");

    OpenApiRegistryConfig config;
    // The order matters: the log checks below index the warnings by the position of the failing
    // entries.
    config.specs = {
        {"orders", at("orders.json"), std::nullopt},   {"stock", at("stock.yaml"), std::nullopt},
        {"upper", at("yaml.JSON"), std::nullopt},      {"remote", std::nullopt, "https://example.com/spec.json"},
        {"missing", at("missing.json"), std::nullopt}, {"bad-json", at("broken.json"), std::nullopt},
        {"bad-yaml", at("broken.yaml"), std::nullopt}, {"nopaths", at("nopaths.json"), std::nullopt}};
    LogCapture log("kelm_loom::pipeline::bootstrap");
    openapi::OpenApiRegistry registry;
    load_openapi_specs(config, registry);

    // An assertion rather than an expectation, since the next line dereferences the operation.
    ASSERT_TRUE(registry.operation("orders", "create"));
    EXPECT_EQ(registry.operation("orders", "create")->request_schema, (nlohmann::json{{"type", "object"}}));
    EXPECT_TRUE(registry.operation("stock", "list"));
    EXPECT_TRUE(registry.contains("upper"));
    for (const char* left_out : {"remote", "missing", "bad-json", "bad-yaml", "nopaths"})
        EXPECT_FALSE(registry.contains(left_out)) << left_out;

    const auto lines = log.lines();
    // Eight entries less the three that register leave five warnings, one each. Stopping here on a
    // mismatch keeps the indexing below within range.
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0], "warning: OpenAPI spec 'remote' has no `file` (url loading is not supported)");
    // Only the prefix is compared, up to the path and colon; the rest is the file reader's own
    // error text.
    EXPECT_TRUE(
        lines[1].starts_with("warning: OpenAPI spec 'missing' load failed: read spec " + at("missing.json") + ": "))
        << lines[1];
    EXPECT_TRUE(
        lines[2].starts_with("warning: OpenAPI spec 'bad-json' load failed: parse spec " + at("broken.json") + ": "))
        << lines[2];
    EXPECT_TRUE(lines[3].starts_with("warning: OpenAPI spec 'bad-yaml' load failed: parse yaml spec " +
                                     at("broken.yaml") + ": "))
        << lines[3];
    // Names no path, because this error comes from the registry and not from `read_spec`.
    EXPECT_EQ(lines[4], "warning: OpenAPI spec 'nopaths' load failed: OpenAPI doc has no `paths`");
}

// The registry starts out empty, so no names afterwards means that the absent section added
// nothing.
TEST(LoadOpenApiSpecs, NoSectionLeavesTheRegistryEmpty) {
    openapi::OpenApiRegistry registry;
    load_openapi_specs(std::nullopt, registry);
    EXPECT_TRUE(registry.names().empty());
}

}  // namespace
}  // namespace kelm::pipeline::bootstrap
