// What the tests of the approvals store, the approvals worker and the
// approvals API share: a store on a clock they move, and a park request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "flow/approvals/approval_store.hpp"

namespace kelm::pipeline::approvals::testing {

// 2026-03-01T08:00:00Z.
inline constexpr std::int64_t kStartMs = 1'772'352'000'000;

struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(kStartMs);
    ApprovalStore::Clock clock() const {
        return [ms = ms] { return ms->load(); };
    }
    void advance(std::int64_t by) { ms->fetch_add(by); }
    std::int64_t now() const { return ms->load(); }
};

inline std::shared_ptr<ApprovalStore> memory_store(const FakeClock& clock) {
    auto store = ApprovalStore::open_memory();
    store->set_clock(clock.clock());
    return store;
}

inline ParkRequest park_request(nlohmann::json value = {{"order", "A-1"}}, std::string node = "a") {
    ParkRequest r;
    r.node_id = std::move(node);
    r.label = "Pay";
    r.pipeline = "s:*";
    r.source = "s";
    r.machine_id = "m1";
    r.frame_ts = core::Instant::from_unix_millis(kStartMs);
    r.value = std::move(value);
    r.title = "Payment";
    r.role = iam::Role::Editor;
    return r;
}

}  // namespace kelm::pipeline::approvals::testing
