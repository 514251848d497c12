// A resolver for tests that answers only once released, so that a test can
// show a connect giving up on it at the connect's own deadline. It is
// released when it goes, so its lookup threads end with the test.
#pragma once

#include <netdb.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host_lookup/host_lookup.hpp"

namespace kelm::net::testing {

class HeldLookup {
public:
    HeldLookup() : released_(release_.get_future().share()) {}
    ~HeldLookup() { release(); }
    HeldLookup(const HeldLookup&) = delete;
    HeldLookup& operator=(const HeldLookup&) = delete;

    // Waits for release(), then fails as a dead DNS server would.
    HostLookup lookup() const {
        return [released = released_](const std::string&, const std::string&, addrinfo**) {
            released.wait();
            return EAI_AGAIN;
        };
    }

    void release() {
        std::call_once(once_, [this] { release_.set_value(); });
    }

    // What `call` returns when it returns within `bound`; none when it is
    // still waiting then (the lookup is released, so that it ends). The
    // bound only turns a connect that waits for the lookup into a failure.
    template <class Call>
    auto returns_within(std::chrono::milliseconds bound, Call call) {
        auto running = std::async(std::launch::async, std::move(call));
        using Answer = decltype(running.get());
        if (running.wait_for(bound) != std::future_status::ready) {
            release();
            running.wait();
            return std::optional<Answer>();
        }
        return std::optional<Answer>(running.get());
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag once_;
};

}  // namespace kelm::net::testing
