/*
 * Drives real handles through standby, promotion, serving and step-down, and checks what the gate
 * answers in each state. A table of method and target pairs covers the path rules on a standby,
 * with separate tests for an unknown leader and for the order in which the gate opens and closes.
 * The last test checks that the status view carries over the handle's values. No server is
 * started: requests are built by hand and passed straight to the gate.
 */
#include "api/standby_gate.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "ha/ha_handle.hpp"

namespace kelm::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

http::Request request(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// The last field matters only for refused rows, since the loop skips the body checks when a
// request passes. It defaults to true, so just the hook rows have to switch it off.
struct Case {
    const char* method;
    const char* target;
    bool refused;
    bool names_leader = true;
};

// A standby whose last holder lookup named node-b.
std::shared_ptr<ha::HaHandle> standby_seeing_b() {
    // The 5s here is the renew interval, which the table test expects back as a Retry-After of
    // "5".
    auto h = std::make_shared<ha::HaHandle>("node-a", "nats", 15s, 5s);
    h->note_holder(std::string("node-b"));
    return h;
}

TEST(StandbyGate, WhatAStandbyRefuses) {
    const auto handle = standby_seeing_b();
    // Near misses pin down the matching: /mcpx passes because the /mcp rule needs an exact match
    // or a following slash. POST /api/ingest has no trailing slash, so it misses the ingest prefix
    // and is refused as an ordinary API write. The validate row with ?x=1 passes only if the query
    // is cut off before the exact comparison.
    for (const auto& c : {
             Case{"GET", "/api/flow", false},
             Case{"PUT", "/api/flow", true},
             Case{"PUT", "/api/flow?force=1", true},
             Case{"POST", "/api/flow/validate", false},
             Case{"POST", "/api/flow/validate?x=1", false},
             Case{"GET", "/mcp", true},
             Case{"POST", "/mcp", true},
             Case{"DELETE", "/mcp/session", true},
             Case{"GET", "/mcpx", false},
             Case{"GET", "/api/hooks/orders", true, false},
             Case{"POST", "/api/hooks/orders", true, false},
             Case{"POST", "/api/ingest", true},
             Case{"POST", "/api/ingest/line1", true},
             Case{"GET", "/api/ingest/line1", true},
             Case{"POST", "/api/auth/logout", false},
             Case{"POST", "/api/auth/logout/all", true},
             Case{"POST", "/api/auth/oidc/callback", false},
             Case{"POST", "/api/auth/login", true},
             Case{"POST", "/api/script/test", false},
             Case{"POST", "/api/obs/test", false},
             Case{"POST", "/api/schedules/preview", false},
             Case{"DELETE", "/api/tokens/3", true},
             Case{"OPTIONS", "/api/flow", false},
             Case{"HEAD", "/api/status", false},
             Case{"GET", "/api/ws/collab", true},
             Case{"GET", "/api/ws/live", false},
             Case{"GET", "/api/ws/flow", false},
             Case{"POST", "/not-api", false},
             Case{"GET", "", false},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto answer = standby_gate(*handle, request(c.method, c.target));
        // A failed ASSERT leaves the whole test, so the first wrong row ends the table; the trace
        // above tells which row it was.
        ASSERT_EQ(answer.has_value(), c.refused);
        if (!answer) continue;
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->header("Retry-After"), "5");
        const auto body = json::parse(answer->body);
        EXPECT_EQ(body.at("error"), "standby");
        EXPECT_EQ(body.at("role"), "standby");
        EXPECT_EQ(body.contains("leader"), c.names_leader);
        if (c.names_leader) EXPECT_EQ(body.at("leader"), "node-b");
    }
}

TEST(StandbyGate, LeaderUnknownIsNull) {
    // No holder has been noted, so the gate has no name to give. The key must still be there with
    // a null value, because at() throws on a missing key.
    ha::HaHandle handle("node-a", "postgres", 2s, 1s);
    const auto answer = standby_gate(handle, request("PUT", "/api/flow"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Retry-After"), "1");
    EXPECT_TRUE(json::parse(answer->body).at("leader").is_null());
}

TEST(StandbyGate, PromotingRefusesUntilServingThenLetsAllThrough) {
    auto handle = std::make_shared<ha::HaHandle>("node-a", "nats", 15s, 5s);
    // Promotion alone makes the node leader but not serving, and the gate needs both. The refusal
    // therefore names the node itself as leader, with the role "promoting".
    handle->promote();
    const auto refused = standby_gate(*handle, request("POST", "/api/ingest/line1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body).at("role"), "promoting");
    EXPECT_EQ(json::parse(refused->body).at("leader"), "node-a");
    // The status read already names the node leader while its stack starts.
    const auto view = ha_view(handle);
    EXPECT_TRUE(view->leader());
    EXPECT_FALSE(view->serving());

    // Only the serving flag changes here, so it alone must open the gate. The four POST targets
    // below are all ones a standby refuses.
    handle->set_serving(true);
    for (const auto* target : {"/api/ingest/line1", "/mcp", "/api/ws/collab", "/api/flow"})
        EXPECT_FALSE(standby_gate(*handle, request("POST", target))) << target;

    // Stepping down closes the gate before the flag falls.
    handle->step_down(std::string("lost"));
    EXPECT_TRUE(standby_gate(*handle, request("POST", "/api/ingest/line1")));
}

TEST(StandbyGate, ViewCopiesTheHandle) {
    // The injected clock always returns 77, so both timestamps can be compared exactly; promote()
    // has to stamp since_ms and last_renew_ms alike.
    auto handle = std::make_shared<ha::HaHandle>("node-a", "postgres", 15s, 5s, [] { return 77; });
    handle->promote();
    handle->set_last_error(std::string("slow"));
    const auto s = ha_view(handle)->status();
    EXPECT_TRUE(s.leader_flag);
    EXPECT_EQ(s.node_id, "node-a");
    EXPECT_EQ(s.backend, "postgres");
    EXPECT_EQ(s.lease_ttl_secs, 15u);
    EXPECT_EQ(s.renew_secs, 5u);
    EXPECT_EQ(s.leader, "node-a");
    EXPECT_EQ(s.since_ms, 77);
    EXPECT_EQ(s.last_renew_ms, 77);
    EXPECT_EQ(s.last_error, "slow");
}

}  // namespace
}  // namespace kelm::api
