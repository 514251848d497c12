// A throw-away PostgreSQL server for peer tests (scripts/peers/postgres.sh):
// started on a free loopback port, its settings read from the script's
// KEY=VALUE lines, stopped and removed again.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/peer_script_test_support.hpp"

namespace kelm::postgres::testing {

using core::test_support::run_script;

inline bool initdb_installed() {
    if (!std::system("command -v initdb >/dev/null 2>&1")) return true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (std::filesystem::exists(e.path() / "bin/initdb")) return true;
    }
    return false;
}

inline std::filesystem::path peer_script() {
    return std::filesystem::weakly_canonical(std::filesystem::path(KELM_SOURCE_DIR) / "scripts/peers/postgres.sh");
}

// Starts a server; the KEY=VALUE lines it printed, or empty when it failed.
inline std::map<std::string, std::string> start_peer() {
    auto [rc, text] = run_script({peer_script().string(), "start"});
    std::map<std::string, std::string> env;
    if (rc != 0) return env;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl - pos);
        if (const auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return env;
}

inline void stop_peer(const std::map<std::string, std::string>& env) {
    if (const auto dir = env.find("PG_PEER_DIR"); dir != env.end())
        run_script({peer_script().string(), "stop", dir->second});
}

}  // namespace kelm::postgres::testing
