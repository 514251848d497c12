// A loopback HTTP server for tests that answers every request with the reply
// a function gives for its head (status, headers, body, an optional delay,
// chunked or with a length), keeps what reached it and counts connections.
// One thread accepts; each connection is answered on a thread of its own and
// closed after the reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace kelm::test_support {

// Plays a server whose replies are computed from each request's text, with every connection on its
// own thread so that a slow reply holds up no other. serve() counts a connection and hands it to
// answer(), which reads the request, records it, asks the reply function, waits out the delay and
// writes. The record is shared between these threads under a mutex, while the counter and the stop
// flag are atomic. Destruction stops accepting first and then waits for every answer under way.
struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
    // Send the body in chunked encoding, without a length.
    bool chunked = false;
};

// Answers on 127.0.0.1 (or ::1) until destroyed; each request is kept as its
// head and body text.
class ScriptedHttpServer {
public:
    // The function runs on the connections' threads, possibly several at once and without a lock,
    // so it must guard any state it changes. It receives everything read, body included.
    explicit ScriptedHttpServer(std::function<ScriptedReply(const std::string& head)> reply, bool ipv6 = false)
        : reply_(std::move(reply)) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            // Kept for the test to ask through bound(), since a host without an IPv6 loopback
            // address cannot bind here.
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            socklen_t len = sizeof addr;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin6_port);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            socklen_t len = sizeof addr;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
        ::listen(fd_, 64);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Only the accepting thread adds workers, so once it is joined the list no longer changes
        // and can be walked without a lock.
        for (auto& t : workers_) t.join();
    }

    bool bound() const { return bound_; }
    int port() const { return port_; }
    std::size_t connections() const { return connections_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            // A client accepted just as the server stops is closed unanswered, so no worker starts
            // after that.
            if (client < 0 || stop_) {
                if (client >= 0) ::close(client);
                return;
            }
            // Counted on accept, before anything is read, so connections() can run ahead of the
            // number of requests kept.
            ++connections_;
            workers_.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client) {
        std::string in;
        char buf[4096];
        // npos means the head is not complete yet. With its end at 40 and a Content-Length of 5,
        // `need` becomes 49, and it is worked out only once.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            const auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                const auto at = core::ascii_lower(in.substr(0, end)).find("content-length:");
                // 15 is the length of "content-length:", and stoul skips the space after it. The
                // position comes from the lower-cased copy, so lower-casing must keep every byte
                // in its place.
                if (at != std::string::npos) length = std::stoul(in.substr(at + 15));
                need = end + 4 + length;
            }
        }
        {
            std::lock_guard lock(mu_);
            // Kept before the reply is computed or delayed, and also when the client closed before
            // sending all of it.
            requests_.push_back(in);
        }
        const ScriptedReply r = reply_(in);
        std::this_thread::sleep_for(r.delay);
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
        if (r.chunked) {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            // A body of 2500 bytes goes out as chunks of 1000, 1000 and 500, with the sizes in
            // hex: 3e8, 3e8, 1f4. An empty body makes no chunk here, as a chunk of size 0 is what
            // ends the body.
            for (std::size_t i = 0; i < r.body.size(); i += 1000) {
                const auto part = r.body.substr(i, 1000);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                out += size + part + "\r\n";
            }
            out += "0\r\n\r\n";
        } else {
            out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        }
        ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        // Reads on until the client closes its side: closing with unread input can reset the
        // connection and cost the client the end of the reply.
        while (::recv(client, buf, sizeof buf, 0) > 0) {
        }
        ::close(client);
    }

    std::function<ScriptedReply(const std::string&)> reply_;
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace kelm::test_support
