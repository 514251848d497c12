/*
 * Checks the order of precedence between the directory sources and the error prefix of a
 * configuration that does not load, with the environment replaced by a lambda so the real one
 * plays no part.
 */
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

// Used for its directory and configuration writer; no test here starts the service.
class ResolveDataDir : public test_support::ServiceProcessTest {};

TEST_F(ResolveDataDir, DataDirThenConfigThenEnvironmentThenWorkingDirectory) {
    const std::string config = write_config("\nvars:\n  PLANT: north\n").string();
    const std::string configured = (dir / "data").string();
    struct Case {
        std::map<std::string, std::string> options;
        std::optional<std::string> env;
        std::string data_dir;
    };
    // Row by row the strongest source is dropped: "given" beats the configuration, the
    // configuration beats "from-env", and a value of two spaces counts as unset, leaving ".".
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
        // In the first row the option decides the directory, yet PLANT must still arrive from the
        // configuration.
        EXPECT_EQ(resolved->config_vars.contains("PLANT"), c.options.contains("config")) << c.data_dir;
    }
}

TEST_F(ResolveDataDir, AConfigurationThatDoesNotLoadNamesItsPath) {
    struct Case {
        const char* what;
        std::string text;
        // After the file's own path: the key path of a refused value.
        std::string then;
    };
    const std::vector<Case> cases{
        {"YAML that does not parse", "connector: [\n", ""},
        {"a value of the wrong type", "vars:\n  answer: 42\n", "vars.answer: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path broken = dir / "broken.yaml";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is loaded; each case overwrites the last.
        std::ofstream(broken) << c.text;
        CliOptions options;
        // The explicit directory "x" must not hide the failure to load.
        options.values = {{"config", broken.string()}, {"data-dir", "x"}};
        auto resolved = resolve_data_dir(options, [](const char*) { return std::nullopt; });
        ASSERT_FALSE(resolved);
        EXPECT_TRUE(resolved.error().message.starts_with(broken.string() + ": " + c.then))
            << resolved.error().message;
    }
}

}  // namespace
}  // namespace kelm::startup
