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

namespace kelm::postgres::testing {

// Runs the program of `args[0]` and returns its exit status and standard
// output (-1 when it could not run).
inline std::pair<int, std::string> run_script(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return {-1, {}};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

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
