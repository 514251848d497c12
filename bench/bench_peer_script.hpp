// Benchmarks against a live peer start it through the scripts under
// scripts/peers/ ("<peer>.sh start" prints KEY=VALUE lines); run from the
// checkout.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace kelm::bench {

// The KEY=VALUE lines the peer script prints; aborts when it fails.
inline std::map<std::string, std::string> run_peer_script(const std::string& script, const std::string& args) {
    std::map<std::string, std::string> env;
    FILE* out = ::popen(("scripts/peers/" + script + " " + args).c_str(), "r");
    if (!out) std::abort();
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (const auto eq = text.find('='); eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    if (::pclose(out) != 0) std::abort();
    return env;
}

}  // namespace kelm::bench
