// The node-opcua client of the peer tests (scripts/peers/opcua/client.mjs)
// as a child process: its settings in the environment, its output read line
// by line while it runs, its last line the JSON object of what it saw.
#pragma once

#include <kelm_testing/checkout_paths.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>

namespace kelm::opcua_server::test_support {

// Node.js and the pinned node-opcua package are there.
inline bool node_opcua_installed() {
    return std::filesystem::exists(kelm::checkout::source_dir() /
                                   "scripts/peers/opcua/node_modules/node-opcua") &&
           std::system("command -v node >/dev/null 2>&1") == 0;
}

// The client's settings: its certificate store under `dir` and, when
// `password` is given, a user name login as "op".
inline std::vector<std::string> client_env(const std::filesystem::path& dir, const std::string& policy,
                                           const std::string& mode, const std::string& password = "") {
    std::vector<std::string> env{"HOME=" + dir.string(), "OPCUA_CLIENT_PKI=" + (dir / "client-pki").string(),
                                 "OPCUA_CLIENT_POLICY=" + policy, "OPCUA_CLIENT_MODE=" + mode};
    if (!password.empty()) {
        env.push_back("OPCUA_CLIENT_USER=op");
        env.push_back("OPCUA_CLIENT_PASSWORD=" + password);
    }
    return env;
}

// What the client printed last, and how it ended.
struct ClientRun {
    int status = -1;  // exit status; -1 when it did not end in time
    nlohmann::json out;
};

class NodeClient {
public:
    // `env` entries are "KEY=VALUE" (OPCUA_CLIENT_POLICY ...); `wait_for`
    // empty reads once without subscribing.
    NodeClient(const std::vector<std::string>& env, const std::string& endpoint, const std::string& node,
               const std::string& wait_for = "") {
        std::vector<std::string> args{"/usr/bin/env"};
        args.insert(args.end(), env.begin(), env.end());
        // A client lives seconds: V8's optimising compiler would cost it more
        // than it saves (scripts/peers/opcua.sh says the same of the server).
        const std::string script = kelm::checkout::source_dir().string() + "/scripts/peers/opcua/client.mjs";
        for (const std::string& a : {std::string("node"), std::string("--no-opt"), script, endpoint, node})
            args.push_back(a);
        if (!wait_for.empty()) args.push_back(wait_for);
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // node-opcua's own warnings would get in the way of the last line.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~NodeClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // Reads until a line equal to `line`; false at the end of the output or
    // after `limit`.
    bool wait_for_line(std::string_view line, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                const std::string got = pending_.substr(0, nl);
                lines_.push_back(got);
                pending_.erase(0, nl + 1);
                if (got == line) return true;
            }
            if (!read_some(until)) return false;
        }
    }

    // Reads to the end and waits for the exit: the status and the last line
    // as JSON (discarded when it is not JSON).
    ClientRun finish(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (read_some(until)) {
        }
        ClientRun run;
        if (pid_ > 0) {
            int status = 0;
            pid_t ended = 0;
            while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
                ::usleep(10'000);
            if (ended == pid_) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
            }
        }
        std::string text;
        for (const auto& l : lines_) text += l + "\n";
        text += pending_;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto nl = text.rfind('\n');
        run.out = nlohmann::json::parse(nl == std::string::npos ? text : text.substr(nl + 1), nullptr, false);
        return run;
    }

private:
    // One read of what is there; false at the end or after `until`.
    bool read_some(std::chrono::steady_clock::time_point until) {
        if (out_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof(buffer));
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

}  // namespace kelm::opcua_server::test_support
