// A throw-away PostgreSQL server for peer tests (scripts/peers/postgres.sh):
// started on a free loopback port, its settings read from the script's
// KEY=VALUE lines, stopped and removed again.
#pragma once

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
    return core::test_support::peer_script("postgres.sh");
}

// Starts a server; the KEY=VALUE lines it printed, or empty when it failed.
inline std::map<std::string, std::string> start_peer() {
    auto [rc, text] = run_script({peer_script().string(), "start"});
    if (rc != 0) return {};
    return core::test_support::key_values(text);
}

inline void stop_peer(const std::map<std::string, std::string>& env) {
    if (const auto dir = env.find("PG_PEER_DIR"); dir != env.end())
        run_script({peer_script().string(), "stop", dir->second});
}

}  // namespace kelm::postgres::testing
