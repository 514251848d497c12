// kelm-loom: the connector service's entry point.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "startup/service.hpp"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        return kelm::startup::kelm_main(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 101;
    }
}
