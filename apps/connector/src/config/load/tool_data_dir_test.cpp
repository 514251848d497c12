#include "config/load/tool_data_dir.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::config {
namespace {

using load_testing::EnvGuard;
using load_testing::TempDir;

namespace fs = std::filesystem;

class ToolDataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"KELM_DATA_DIR", "KELM_MASTER_KEY", "KELM_MASTER_KEY_FILE", "CREDENTIALS_DIRECTORY", "KELM_T_DATA"}) {
            env.set(name, std::nullopt);
        }
    }
    void TearDown() override { secrets::clear_secret_providers(); }

    TempDir tmp;
    EnvGuard env;
};

TEST_F(ToolDataDirTest, CliDirectoryFromArgumentFileOrFolder) {
    const fs::path cwd = fs::current_path();
    const fs::path plain = tmp.write("plain.yaml", "connector:\n  data_dir: /srv/plain\n");
    const fs::path tagged = tmp.write("tagged.yaml", "connector:\n  data_dir: !p /srv/tagged\n");
    const fs::path with_ref = tmp.write("ref.yaml", "connector:\n  data_dir: ${KELM_T_DATA}\n");
    const fs::path number = tmp.write("number.yaml", "connector:\n  data_dir: 5\n");
    const fs::path broken = tmp.write("broken.yaml", "connector: [\n");
    struct Case {
        std::optional<std::string> explicit_dir;
        std::optional<fs::path> config;
        std::optional<std::string> env;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"/srv/explicit", plain, "/srv/env", "/srv/explicit"},
        {"rel", std::nullopt, "/srv/env", cwd / "rel"},
        {"  ", plain, std::nullopt, "/srv/plain"},
        {std::nullopt, plain, "/srv/env", "/srv/env"},
        {std::nullopt, tagged, std::nullopt, "/srv/tagged"},
        // References are not substituted here: the file's folder is used.
        {std::nullopt, with_ref, std::nullopt, tmp.path()},
        {std::nullopt, number, std::nullopt, tmp.path()},
        {std::nullopt, broken, std::nullopt, tmp.path()},
        {std::nullopt, tmp.path() / "missing.yaml", std::nullopt, tmp.path()},
    };
    for (const auto& c : cases) {
        env.set("KELM_DATA_DIR", c.env);
        EXPECT_EQ(resolve_cli_data_dir(c.explicit_dir, c.config), c.expected)
            << c.explicit_dir.value_or("<none>") << " " << (c.config ? c.config->string() : "<none>");
    }
}

TEST_F(ToolDataDirTest, DataDirOfExportAndImport) {
    TempDir state;
    env.set("KELM_T_DATA", state.path().string());
    const std::string config = tmp.write("config.yaml", "connector:\n  name: t\n  data_dir: ${KELM_T_DATA}\n").string();

    auto none = resolve_data_dir({});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->data_dir, ".");
    EXPECT_FALSE(none->config.has_value());

    env.set("KELM_DATA_DIR", "/srv/env");
    auto from_env = resolve_data_dir({});
    ASSERT_TRUE(from_env.has_value());
    EXPECT_EQ(from_env->data_dir, "/srv/env");
    env.set("KELM_DATA_DIR", std::nullopt);

    auto loaded = resolve_data_dir({.config = config, .data_dir = std::nullopt});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->data_dir, state.path());
    EXPECT_TRUE(loaded->config.has_value());

    auto argument = resolve_data_dir({.config = config, .data_dir = "given"});
    ASSERT_TRUE(argument.has_value());
    EXPECT_EQ(argument->data_dir, "given");
    EXPECT_TRUE(argument->config.has_value());
}

TEST_F(ToolDataDirTest, ConfigThatDoesNotLoadIsOneLine) {
    const std::string config = tmp.write("bad.yaml", "connector:\n  bind_addr: \"${KELM_T_DATA}\"\n").string();
    auto r = resolve_data_dir({.config = config, .data_dir = "given"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, config +
                                     ": config key `connector.bind_addr`: Environment variable KELM_T_DATA "
                                     "required but not set");
    EXPECT_TRUE(r.error().causes.empty());
}

}  // namespace
}  // namespace kelm::config
