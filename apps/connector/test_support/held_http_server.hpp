// A loopback HTTP server for tests that holds each request until the test
// lets it go, then answers 503: a peer that is slow to answer, for showing
// what a caller's wait does (or does not) hold up meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "test_support/loopback_http_server.hpp"

namespace kelm::test_support {

class HeldHttpServer {
public:
    HeldHttpServer()
        : server_([this](const net::testing::SeenRequest&) {
              std::unique_lock lock(mu_);
              ++held_;
              cv_.notify_all();
              cv_.wait(lock, [&] { return let_go_ > 0; });
              --let_go_;
              return net::testing::CannedReply{503, "held and let go", {}};
          }) {}
    // Whatever still waits is let go, so that the server's thread ends.
    ~HeldHttpServer() { let_go(1 << 20); }
    HeldHttpServer(const HeldHttpServer&) = delete;
    HeldHttpServer& operator=(const HeldHttpServer&) = delete;

    std::string url() const { return server_.url(); }
    // Whether `count` requests in all have reached the server within 30 s.
    bool wait_held(int count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
    }
    void let_go(int count = 1) {
        std::lock_guard lock(mu_);
        let_go_ += count;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0;
    int let_go_ = 0;
    net::testing::LoopbackHttpServer server_;
};

}  // namespace kelm::test_support
