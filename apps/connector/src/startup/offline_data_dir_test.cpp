#include "startup/offline_data_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;

class ResolveDataDir : public test_support::ServiceProcessTest {};

TEST_F(ResolveDataDir, DataDirThenConfigThenEnvironmentThenWorkingDirectory) {
    const std::string config = write_config("\nvars:\n  PLANT: north\n").string();
    const std::string configured = (dir / "data").string();
    struct Case {
        std::map<std::string, std::string> options;
        std::optional<std::string> env;
        std::string data_dir;
    };
    const std::vector<Case> cases{
        {{{"data-dir", "given"}, {"config", config}}, "from-env", "given"},
        {{{"config", config}}, "from-env", configured},
        {{}, "from-env", "from-env"},
        {{}, "  ", "."},
        {{}, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        CliOptions options;
        options.values = c.options;
        auto resolved = resolve_data_dir(options, [&](const char* name) {
            return std::string(name) == "KELM_DATA_DIR" ? c.env : std::nullopt;
        });
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->data_dir, fs::path(c.data_dir)) << c.data_dir;
        EXPECT_EQ(resolved->config_vars.contains("PLANT"), c.options.contains("config")) << c.data_dir;
    }
}

TEST_F(ResolveDataDir, AConfigurationThatDoesNotLoadNamesItsPath) {
    const fs::path broken = dir / "broken.yaml";
    std::ofstream(broken) << "connector: [\n";
    CliOptions options;
    options.values = {{"config", broken.string()}, {"data-dir", "x"}};
    auto resolved = resolve_data_dir(options, [](const char*) { return std::nullopt; });
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().message.starts_with(broken.string() + ": ")) << resolved.error().message;
}

}  // namespace
}  // namespace kelm::startup
