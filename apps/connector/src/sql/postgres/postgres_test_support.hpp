// A throw-away PostgreSQL server for peer tests (scripts/peers/postgres.sh):
// started on a free loopback port, its settings read from the script's
// KEY=VALUE lines, stopped and removed again. Beside it a stand-in server
// for what a real one cannot be made to do on demand: stall a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/peer_script_test_support.hpp"
#include "sql/postgres/sql_settings.hpp"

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

// Runs `work` on a thread of its own and waits for its answer at most
// `bound`, so that a call that hangs fails the test instead of holding it.
// `work` must own what it uses: after a hang it outlives the test.
template <class Work>
std::optional<std::invoke_result_t<Work&>> answer_within(std::chrono::milliseconds bound, Work work) {
    auto promise = std::make_shared<std::promise<std::invoke_result_t<Work&>>>();
    auto answer = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
    if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Integers as the wire protocol writes them, most significant byte first.
inline std::string wire_int32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string wire_int16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One message from the server: its type, its length and `body`.
inline std::string backend_message(char type, std::string_view body = {}) {
    return std::string(1, type) + wire_int32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body);
}

// A stand-in PostgreSQL server on a loopback port. It takes one connection
// through its start-up (trust, the parameters libpq reads, a key for
// cancelling, ready for a query), answers the first requests (each up to a
// simple query or a Sync) with `replies`, one each, and then neither reads
// nor answers: what the client sends next stays in the socket buffers, which
// its small receive buffer keeps short. Further connections, a cancel
// request among them, wait unaccepted until the server is destroyed.
class StalledPgServer {
public:
    // Reply i goes out `delays[i]` after its request (none when not given).
    explicit StalledPgServer(std::vector<std::string> replies = {}, std::vector<std::chrono::milliseconds> delays = {})
        : replies_(std::move(replies)), delays_(std::move(delays)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int receive_buffer = 64 * 1024;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listen_fd_, 8) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    StalledPgServer(const StalledPgServer&) = delete;
    StalledPgServer& operator=(const StalledPgServer&) = delete;
    ~StalledPgServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
        }
        stopped_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    // The settings of a pool that connects here, without TLS.
    PostgresConfig section() const {
        PostgresConfig out;
        out.enabled = true;
        out.url = "postgres://kelm@127.0.0.1:" + std::to_string(port_) + "/postgres";
        out.sslmode = PostgresSslMode::disable;
        return out;
    }

private:
    void serve() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            conn_fd_ = fd;
        }
        if (start_up(fd)) {
            for (std::size_t i = 0; i < replies_.size(); ++i) {
                if (!read_request(fd)) break;
                if (i < delays_.size()) std::this_thread::sleep_for(delays_[i]);
                if (!send_all(fd, replies_[i])) break;
            }
        }
        std::unique_lock lock(mu_);
        stopped_.wait(lock, [this] { return stopping_; });
        ::close(fd);
        conn_fd_ = -1;
    }

    static std::optional<std::string> read_bytes(int fd, std::size_t n) {
        std::string out(n, '\0');
        for (std::size_t got = 0; got < n;) {
            const auto r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

    static std::uint32_t read_int32(std::string_view b) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
        return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The start-up packet, after saying no to TLS or GSS encryption when the
    // client asks first, then what libpq waits for before it is ready.
    static bool start_up(int fd) {
        constexpr std::uint32_t kSslRequest = 80877103;
        constexpr std::uint32_t kGssRequest = 80877104;
        for (;;) {
            const auto length = read_bytes(fd, 4);
            if (!length || read_int32(*length) < 8) return false;
            const auto rest = read_bytes(fd, read_int32(*length) - 4);
            if (!rest) return false;
            const auto code = read_int32(*rest);
            if (code != kSslRequest && code != kGssRequest) break;
            if (!send_all(fd, "N")) return false;
        }
        std::string ready = backend_message('R', wire_int32(0));
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"server_version", "15.0"},
                 {"server_encoding", "UTF8"},
                 {"client_encoding", "UTF8"},
                 {"DateStyle", "ISO, MDY"},
                 {"integer_datetimes", "on"},
                 {"standard_conforming_strings", "on"}}) {
            ready += backend_message('S', name + '\0' + value + '\0');
        }
        ready += backend_message('K', wire_int32(4242) + wire_int32(1234567));
        ready += backend_message('Z', "I");
        return send_all(fd, ready);
    }

    // Messages up to the one that ends a request: a simple query or a Sync.
    static bool read_request(int fd) {
        for (;;) {
            const auto head = read_bytes(fd, 5);
            if (!head || read_int32(std::string_view(*head).substr(1)) < 4) return false;
            if (!read_bytes(fd, read_int32(std::string_view(*head).substr(1)) - 4)) return false;
            if ((*head)[0] == 'Q' || (*head)[0] == 'S') return true;
        }
    }

    std::vector<std::string> replies_;
    std::vector<std::chrono::milliseconds> delays_;
    int listen_fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    int conn_fd_ = -1;
};

}  // namespace kelm::postgres::testing
