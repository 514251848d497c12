// Peer tests start their throw-away servers through the scripts under
// scripts/peers/ ("<peer>.sh start" prints KEY=VALUE lines, "<peer>.sh stop
// DIR" ends it); these run such a script and read what it printed.
#pragma once

#include <kelm_testing/checkout_paths.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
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
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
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

// scripts/peers/<name> of the checkout.
inline std::filesystem::path peer_script(const std::string& name) {
    return std::filesystem::weakly_canonical(kelm::checkout::source_dir() / "scripts/peers" / name);
}

// A started peer: the script's exit status (77: not installed) and its lines.
struct PeerStart {
    int status = -1;
    std::map<std::string, std::string> env;
};

inline PeerStart start_peer_script(const std::string& name) {
    auto [rc, text] = run_script({peer_script(name).string(), "start"});
    return PeerStart{rc, rc == 0 ? key_values(text) : std::map<std::string, std::string>{}};
}

inline void stop_peer_script(const std::string& name, const std::string& dir) {
    if (!dir.empty()) run_script({peer_script(name).string(), "stop", dir});
}

// Whether `done` became true within `limit`, looked at every 10 ms.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kelm::core::test_support
