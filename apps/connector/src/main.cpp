// kelm-loom: the connector service's entry point.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/secret_command.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("kelm-loom %s\n", KELM_VERSION);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "secret") == 0) {
        const std::vector<std::string> args(argv + 2, argv + argc);
        return kelm::storage::run_secret_cli(args);
    }
    std::fprintf(stderr, "kelm-loom %s: the service does not run in this build yet; try --version\n", KELM_VERSION);
    return 2;
}
