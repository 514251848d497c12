#include "bus/mqtt/corked_turn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/loopback_socket.hpp"

namespace kelm::bus {
namespace {

// A connected loopback TCP socket (the client end), its listener and the
// accepted end kept open beside it.
class LoopbackSocket {
public:
    LoopbackSocket() {
        if (listener_.port() == 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener_.port());
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client_ >= 0 && ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            accepted_ = ::accept(listener_.fd(), nullptr, nullptr);
    }
    ~LoopbackSocket() {
        for (int fd : {accepted_, client_})
            if (fd >= 0) ::close(fd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return client_; }
    bool corked() const {
        int on = 0;
        socklen_t len = sizeof on;
        return ::getsockopt(client_, IPPROTO_TCP, TCP_CORK, &on, &len) == 0 && on != 0;
    }

private:
    kelm::test_support::LoopbackSocket listener_{{.backlog = 1}};
    int client_ = -1;
    int accepted_ = -1;
};

TEST(CorkedTurn, CorksATurnOfSeveralAndUncorksWhenItEnds) {
    struct Case {
        const char* name;
        std::size_t publishes;
        bool socket_lost_within;  // the link reports no socket by the end
        bool corked_within;
        bool corked_after;
    };
    const Case cases[] = {
        {"several", 3, false, true, false},
        {"two", 2, false, true, false},
        {"a lone publish goes as it is", 1, false, false, false},
        {"an empty turn", 0, false, false, false},
        // The number may be another file's by then: left as it is.
        {"a socket lost within the turn is not touched", 3, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocket s;
        ASSERT_GE(s.fd(), 0);
        bool lost = false;
        {
            const CorkedTurn turn([&] { return lost ? -1 : s.fd(); }, c.publishes);
            EXPECT_EQ(s.corked(), c.corked_within);
            lost = c.socket_lost_within;
        }
        EXPECT_EQ(s.corked(), c.corked_after);
    }
}

TEST(CorkedTurn, WithoutASocketDoesNothing) {
    int asked = 0;
    {
        const CorkedTurn turn(
            [&] {
                ++asked;
                return -1;
            },
            5);
    }
    // Asked once at the start; with nothing corked there is nothing to undo.
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kelm::bus
