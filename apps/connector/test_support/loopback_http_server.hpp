// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread accepts
// connections one by one, reads a request (with a Content-Length body) and
// answers it through a handler, closing the connection after each reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace kelm::net::testing {

// Turns handler replies into raw HTTP bytes and remembers what was asked. The constructor binds,
// learns its port and starts the thread; from then on run() accepts and serve() parses, records,
// calls the handler and writes. A request is recorded before the handler sees it, so a test can
// find it in requests() while the handler is still busy. The mutex guards that record alone, and
// the stop flag ends both the accept loop and a hanging reply.
struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Callers fill this by position as status, body, headers, so the order of the first three fields
// matters.
struct CannedReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Keep the connection open without answering until the server stops.
    bool hang = false;
    // Announce this length in place of the body's own; the body is sent as
    // it is and the connection closed.
    std::optional<std::size_t> announced_length;
    // Send the length before the other header fields rather than after them.
    bool length_first = false;
};

// Connections share one thread, so a handler that blocks, or a reply with `hang`, holds up every
// later connection. The destructor waits for that thread too, so a blocking handler has to be
// released first.
class LoopbackHttpServer {
public:
    using Handler = std::function<CannedReply(const SeenRequest&)>;

    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so servers running side by side do not collide;
        // getsockname below reads back which one it was.
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known; the members declared after
        // the thread already exist when the constructor's body runs.
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackHttpServer() {
        // Set before the shutdown, so that the accept it wakes finds the flag and ends run()
        // instead of trying again.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // The thread uses the handler, the mutex and the record, so it must end before they are
        // destroyed.
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void run() {
        while (!stopping_) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            serve(fd);
        }
    }

    static bool read_more(int fd, std::string& buffer) {
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A closed connection (0) and an error (-1) both count as the end of input.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        std::size_t head_end;
        // One read may bring part of the head or some of the body with it; whatever follows the
        // blank line stays in the buffer for the body below.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, buffer)) return (void)::close(fd);
        SeenRequest request;
        const std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        request.method = request_line.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from 4: "/a".
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        // Each turn starts two past the previous line break. The last header has no break after
        // it, so the search gives npos, the rest is taken and the loop ends. A head without
        // headers skips the loop.
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // A header sent twice keeps its last value.
            request.headers[core::ascii_lower(line.substr(0, colon))] =
                std::string(core::trim_unicode(std::string_view(line).substr(colon + 1)));
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        // With the blank line at 50 and a length of 10 this reads until 64 bytes are in. If the
        // peer closes sooner, the body is kept as short as it came.
        while (buffer.size() < head_end + 4 + length)
            if (!read_more(fd, buffer)) break;
        request.body = buffer.substr(head_end + 4, length);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        const CannedReply reply = handler_(request);
        if (reply.hang) {
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(fd);
            return;
        }
        // With body "abc" and an announced length of 10 the client is told 10, gets 3 bytes and
        // then the close: a reply cut short.
        const std::string length_line =
            "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reason\r\n";
        if (reply.length_first) out += length_line;
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        if (!reply.length_first) out += length_line;
        out += "Connection: close\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL makes a client that has gone an error here instead of a SIGPIPE that would
        // end the test process.
        while (sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

}  // namespace kelm::net::testing
