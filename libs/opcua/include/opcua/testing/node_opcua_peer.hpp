// The node-opcua test server (scripts/peers/opcua.sh) for peer tests:
// started on a free loopback port with the given environment, its
// KEY=VALUE lines kept, stopped and removed when the object goes.
#pragma once

#include <kelm_testing/checkout_paths.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelm::opcua::testing {

// Runs the peer script to start a server, reads the settings it prints into a map, and runs the
// script again from the destructor to stop it. The constructor does not throw when the start
// fails: it leaves the map empty, so a test checks exit_code() and running() before using
// endpoint() or pid(). The stop depends on the OPCUA_PEER_DIR the start printed.
class NodeOpcuaPeer {
public:
    // `env` entries are "KEY=VALUE" for the server (OPCUA_PEER_MAX_NODES_PER_READ ...).
    explicit NodeOpcuaPeer(const std::vector<std::string>& env = {}) {
        // env sets the variables for the script alone and leaves the test's own environment as it
        // is; the entries must therefore come before the script's path.
        std::vector<std::string> args{"/usr/bin/env"};
        args.insert(args.end(), env.begin(), env.end());
        args.push_back(script());
        args.push_back("start");
        args.push_back("server");
        auto [rc, text] = run(args);
        exit_code_ = rc;
        std::size_t pos = 0;
        while (rc == 0 && pos < text.size()) {
            const auto nl = text.find('\n', pos);
            // On a last line without a newline nl is npos, and substr cuts the oversized length
            // down to the end of the text.
            const std::string line = text.substr(pos, nl - pos);
            // Split at the first '=', so "A=b=c" gives "b=c" for A. Lines without '=' are skipped.
            if (const auto eq = line.find('='); eq != std::string::npos)
                vars_[line.substr(0, eq)] = line.substr(eq + 1);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    ~NodeOpcuaPeer() {
        if (const auto dir = vars_.find("OPCUA_PEER_DIR"); dir != vars_.end()) run({script(), "stop", dir->second});
    }
    // A copy would stop the same server a second time.
    NodeOpcuaPeer(const NodeOpcuaPeer&) = delete;
    NodeOpcuaPeer& operator=(const NodeOpcuaPeer&) = delete;

    // 77: node-opcua is not installed; the test should skip.
    int exit_code() const { return exit_code_; }
    bool running() const { return vars_.count("OPCUA_PEER_ENDPOINT") != 0; }
    std::string endpoint() const { return value("OPCUA_PEER_ENDPOINT"); }
    std::filesystem::path dir() const { return value("OPCUA_PEER_DIR"); }
    // The server process, for tests that freeze it (SIGSTOP) to make it unresponsive.
    int pid() const { return running() ? std::stoi(value("OPCUA_PEER_PID")) : 0; }

private:
    static std::string script() {
        return std::filesystem::weakly_canonical(kelm::checkout::source_dir() / "scripts/peers/opcua.sh")
            .string();
    }
    std::string value(const std::string& key) const {
        const auto it = vars_.find(key);
        return it == vars_.end() ? std::string() : it->second;
    }
    // Runs args[0], which must be a full path as execv does not search PATH, and returns its exit
    // code and standard output. It reads to the end of the pipe before waiting, so a long output
    // cannot block the child, and it returns only once every process holding the pipe's write end
    // has closed it. The code is -1 when the pipe cannot be made or a signal ended the child.
    static std::pair<int, std::string> run(const std::vector<std::string>& args) {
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
            // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run and be written twice.
            _exit(127);
        }
        // While the parent holds its own write end, read would never see the end of the output.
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

    int exit_code_ = -1;
    std::map<std::string, std::string> vars_;
};

}  // namespace kelm::opcua::testing
