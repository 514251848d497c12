#include "core/cli_data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelm::core {
namespace {

TEST(ResolveCliDataDir, AFileThatCannotBeReadGivesNoDirectory) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "cli_data_dir";
    std::filesystem::create_directories(root / "conf.d");
    std::ofstream(root / "plain.yaml", std::ios::binary) << "connector:\n  data_dir: /srv/kelm\n";
    const CliEnvLookup no_env = [](const std::string&) { return std::optional<std::string>(); };
    const struct {
        const char* what;
        std::filesystem::path config;
        bool reads;
        std::filesystem::path want;
    } cases[] = {
        {"readable file", root / "plain.yaml", true, "/srv/kelm"},
        // A directory opens like a file and fails only on the first read.
        {"a directory", root / "conf.d", false, root},
        {"missing file", root / "none.yaml", false, root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_cli_config(c.config).has_value(), c.reads);
        EXPECT_EQ(resolve_cli_data_dir(std::nullopt, c.config.string(), no_env, root), c.want);
    }
}

}  // namespace
}  // namespace kelm::core
