// kelm-loom: the connector service's entry point.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "config/load/check_config.hpp"
#include "storage/secret_command.hpp"

namespace {

// With `--check-config` among the options, the configuration path: the last
// argument that is not an option ("config.yaml" when there is none).
std::optional<std::string> check_config_path(const std::vector<std::string>& args) {
    bool check = false;
    std::string path = "config.yaml";
    for (const auto& arg : args) {
        if (arg == "--check-config") {
            check = true;
        } else if (arg.empty() || arg.front() != '-') {
            path = arg;
        }
    }
    if (!check) return std::nullopt;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    // Until logging is set up from the configuration, nothing may log to
    // standard output: `--check-config` prints exactly one line there.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));

    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        std::printf("kelm-loom %s\n", KELM_VERSION);
        return 0;
    }
    if (!args.empty() && args[0] == "secret") {
        return kelm::storage::run_secret_cli(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (auto path = check_config_path(args)) return kelm::config::run_check_config(*path);
    std::fprintf(stderr, "kelm-loom %s: the service does not run in this build yet; try --version or --check-config\n",
                 KELM_VERSION);
    return 2;
}
