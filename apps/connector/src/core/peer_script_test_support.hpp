// Peer tests start their real servers through the scripts under
// scripts/peers/: each prints KEY=VALUE lines that the test reads.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelm::core::test_support {

// Runs the program of `args[0]` and returns its exit status and standard
// output (-1 when it could not run).
inline std::pair<int, std::string> run_script(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return {-1, {}};
    const pid_t pid = ::fork();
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
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The KEY=VALUE lines of a script's output.
inline std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> env;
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

inline std::filesystem::path peer_script(const std::string& name) {
    return std::filesystem::weakly_canonical(std::filesystem::path(KELM_SOURCE_DIR) / "scripts/peers" / name);
}

}  // namespace kelm::core::test_support
