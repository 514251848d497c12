// The built service as a child process for the tests that start it: a copy
// of the example configuration with the test's port and data directory, the
// service's output in files, and plain HTTP requests to its API.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <kelm_testing/checkout_paths.hpp>

namespace kelm::startup::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port no socket holds now, for the service to bind later. It is
// drawn below the kernel's ephemeral range: a port from bind(0) would be one
// that any other test's bind(0) or outgoing connection may be handed in the
// time before the service binds it, and the service then fails to start.
inline int free_port() {
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    const int low = 10000;
    const int high = std::max(low + 1000, ephemeral_low);
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> in_range(low, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = in_range(pick);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    ADD_FAILURE() << "no free loopback port below " << high;
    return 0;
}

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts `binary` with `args`, its standard output and error written to
// `out` and `err`, in `cwd` when given one, in this process's environment
// less `unset` and with `env` set over it; -1 when it could not start. The
// child runs no code of ours between fork and exec: a lock another thread of
// this test held at the fork (the allocator's, the environment's) would
// hang it before it wrote a line.
inline pid_t spawn_program(const std::string& binary, const std::vector<std::string>& args, const fs::path& out,
                           const fs::path& err, const std::vector<std::string>& unset,
                           const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool dropped = std::find(unset.begin(), unset.end(), name) != unset.end() ||
                             std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
        if (!dropped) environment.emplace_back(text);
    }
    // A name set twice takes its last value, as setenv would.
    for (const auto& [name, value] : env) {
        std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t child = -1;
    const int failed = ::posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

// What a command-line tool run to its end printed, and its status.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fmt::format("kelm-startup-{}-{}", ::getpid(), counter++);
        fs::remove_all(dir);
        fs::create_directories(dir);
        port = free_port();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    // The example configuration with this test's port and data directory;
    // `connector_extra` goes inside the connector section.
    fs::path write_config(const std::string& extra = "", const std::string& connector_extra = "") {
        std::string text = read_file(kelm::checkout::source_dir() / "examples" / "config.yaml");
        auto replace = [&](const std::string& from, const std::string& to) {
            auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
        replace("health_check_port: 3000", fmt::format("health_check_port: {}", port));
        replace("data_dir: ./data", fmt::format("data_dir: {}\n{}", (dir / "data").string(), connector_extra));
        fs::path p = dir / "config.yaml";
        std::ofstream(p) << text << extra;
        return p;
    }

    // `env` is set in the child's environment over what it inherits.
    void start(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        started_args = args;
        started_env = env;
        // A previous run's output must not be mistaken for this one's.
        fs::remove(dir / "stdout");
        fs::remove(dir / "stderr");
        pid = spawn_program(kelm::checkout::loom_binary().string(), args, dir / "stdout", dir / "stderr",
                            {"KELM_LOG", "KELM_DATA_DIR", "KELM_BIND_ADDR", "KELM_API_TOKEN", "KELM_MASTER_KEY"},
                            with_no_color(env));
        ASSERT_GE(pid, 0);
    }

    static std::vector<std::pair<std::string, std::string>> with_no_color(
        std::vector<std::pair<std::string, std::string>> env) {
        env.insert(env.begin(), {"NO_COLOR", "1"});
        return env;
    }

    // Runs the program with `args` in `cwd` to its end, `unset` removed from
    // and `env` set in the environment it inherits.
    ToolRun run_to_end(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::vector<std::string>& unset,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const fs::path out_file = dir / "tool.out";
        const fs::path err_file = dir / "tool.err";
        const pid_t child =
            spawn_program(kelm::checkout::loom_binary().string(), args, out_file, err_file, unset, env, cwd);
        EXPECT_GE(child, 0);
        if (child < 0) return {126, {}, {}};
        int status = 0;
        ::waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_file),
                read_file(err_file)};
    }

    // The exit status, or -1 when the process did not end in time.
    int wait_exit(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // Waits for `text` on the service's standard output. A service that ended
    // writes nothing more: the wait ends then, except that one which lost its
    // port to another process of a parallel test run (between `free_port` and
    // its bind) is started again on a new port.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (int restarts = 0; std::chrono::steady_clock::now() < until;) {
            const std::string out = read_file(dir / "stdout");
            if (out.find(text) != std::string::npos) return true;
            if (service_ended()) {
                const std::string err = read_file(dir / "stderr");
                if (pid > 0 && restarts++ < 5 && lost_its_port(err) && move_to_a_new_port()) continue;
                std::cerr << "the service ended before writing \"" << text << "\"; it wrote:\n" << out << err;
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::cerr << "no \"" << text << "\" within " << limit.count() << " s; the service wrote:\n"
                  << read_file(dir / "stdout") << read_file(dir / "stderr");
        return false;
    }

    // One request on its own connection; the whole answer.
    std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
                        const std::string& body = "") {
        int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        const std::string content =
            method == "GET" ? std::string()
                            : fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
        const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}{}Connection: close\r\n\r\n{}",
                                            method, path, headers, content, body);
        EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return answer;
    }
    std::string get(const std::string& path, const std::string& headers = "") { return request("GET", path, headers); }

    // The stored API token as an authorization header.
    std::string bearer() const {
        std::string token = read_file(dir / "data" / "api_token");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return fmt::format("Authorization: Bearer {}\r\n", token);
    }

    // Records of `device` in the local store, through the history API; 0
    // while it does not answer.
    std::size_t history_count(const std::string& device) {
        const std::string answer = get(fmt::format("/api/history?device_id={}&limit=1000", device), bearer());
        const auto body = answer.find("\r\n\r\n");
        if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) return 0;
        const auto json = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
        return json.is_object() && json.contains("count") ? json["count"].get<std::size_t>() : 0;
    }

    static inline int counter = 0;
    fs::path dir;
    int port = 0;
    pid_t pid = -1;

private:
    // Whether the child has ended, without reaping it: `wait_exit` still
    // reads its status.
    bool service_ended() const {
        if (pid <= 0) return true;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    // Start-up failures go to standard error.
    static bool lost_its_port(const std::string& err) {
        return err.find("cannot bind HTTP server") != std::string::npos &&
               err.find("Address already in use") != std::string::npos;
    }
    // The configuration `start` was given, on a new port, started again.
    bool move_to_a_new_port() {
        if (started_args.empty()) return false;
        const fs::path config = started_args.front();
        std::string text = read_file(config);
        const std::string old_line = fmt::format("health_check_port: {}", port);
        const auto at = text.find(old_line);
        if (at == std::string::npos) return false;
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        port = free_port();
        text.replace(at, old_line.size(), fmt::format("health_check_port: {}", port));
        std::ofstream(config) << text;
        start(started_args, started_env);
        return pid > 0;
    }
    std::vector<std::string> started_args;
    std::vector<std::pair<std::string, std::string>> started_env;
};

}  // namespace kelm::startup::test_support
