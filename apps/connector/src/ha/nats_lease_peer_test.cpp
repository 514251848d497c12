// Against a real nats-server with JetStream (scripts/peers/nats.sh).
#include "ha/nats_lease.hpp"

#include <gtest/gtest.h>

#include "bus/nats/nats_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::ha {
namespace {

using namespace std::chrono_literals;
using bus::testing::JsProbe;
using bus::testing::NatsServer;
using bus::testing::wait_until;

// "true", "false" or the error, so a failure shows why.
std::string shown(const Result<bool>& r) {
    if (!r) return "error: " + r.error().chain();
    return *r ? "true" : "false";
}

class NatsLeasePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new NatsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->up()) GTEST_SKIP() << "nats-server is not installed";
        bucket_ = "lease_" + std::to_string(++bucket_counter_);
    }

    // A lease on a connection of its own, as each node has.
    std::unique_ptr<NatsKvLease> lease(const std::string& value, std::chrono::seconds ttl = 2s) {
        const NatsLinkMaker relink = maker(server_->url());
        auto link = relink();
        EXPECT_TRUE(link) << link.error().message;
        if (!link) return nullptr;
        return std::make_unique<NatsKvLease>(std::move(*link), relink,
                                             NatsLeaseSettings{bucket_, "leader", value, ttl});
    }
    static NatsLinkMaker maker(const std::string& url) {
        return [url] {
            return connect_nats_lease_link({.url = url, .name = "lease-test", .reconnect_wait = 100ms}, 10s);
        };
    }
    JsProbe& probe() {
        if (probes_.empty()) probes_.push_back(std::make_unique<JsProbe>(server_->url()));
        return *probes_.front();
    }
    // Written from outside, as another process would.
    void put(const std::string& value) {
        kvStore* kv = nullptr;
        ASSERT_EQ(js_KeyValue(&kv, probe().js(), bucket_.c_str()), NATS_OK);
        ASSERT_EQ(kvStore_PutString(nullptr, kv, "leader", value.c_str()), NATS_OK);
        kvStore_Destroy(kv);
    }
    std::optional<std::string> stored() {
        kvStore* kv = nullptr;
        if (js_KeyValue(&kv, probe().js(), bucket_.c_str()) != NATS_OK) return std::nullopt;
        kvEntry* e = nullptr;
        std::optional<std::string> out;
        if (kvStore_Get(&e, kv, "leader") == NATS_OK) out = kvEntry_ValueString(e);
        if (e) kvEntry_Destroy(e);
        kvStore_Destroy(kv);
        return out;
    }

    static inline NatsServer* server_ = nullptr;
    static inline int bucket_counter_ = 0;
    std::string bucket_;
    std::vector<std::unique_ptr<JsProbe>> probes_;
};

TEST_F(NatsLeasePeer, RenewBeforeAcquireSendsNothing) {
    auto a = lease("node-a@t1");
    auto renewed = a->renew();
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(*renewed);
    // Not even the bucket was made.
    EXPECT_EQ(probe().stream_messages("KV_" + bucket_), -1);
}

TEST_F(NatsLeasePeer, SecondAcquireReconfirmsAndRenewKeepsTheLease) {
    auto a = lease("node-a@t1");
    auto b = lease("node-b@t2");
    EXPECT_EQ(shown(a->acquire()), "true");
    EXPECT_EQ(shown(a->acquire()), "true");
    EXPECT_EQ(shown(a->renew()), "true");
    EXPECT_EQ(shown(b->acquire()), "false");
    EXPECT_EQ(b->holder(), "node-a");
    EXPECT_EQ(stored(), "node-a@t1");
}

TEST_F(NatsLeasePeer, RestartedProcessOfTheSameNodeWaitsForItsOldKey) {
    auto before = lease("node-a@old", 3s);
    ASSERT_EQ(shown(before->acquire()), "true");
    auto after = lease("node-a@new", 3s);
    EXPECT_EQ(shown(after->acquire()), "false");
    EXPECT_EQ(after->holder(), "node-a");
    // Once the old key has aged out the new process creates it.
    EXPECT_TRUE(wait_until([&] { return shown(after->acquire()) == "true"; }, 20s));
}

TEST_F(NatsLeasePeer, ReleaseLetsTheOtherNodeInAtOnce) {
    auto a = lease("node-a@t1", 30s);
    auto b = lease("node-b@t2", 30s);
    ASSERT_EQ(shown(a->acquire()), "true");
    EXPECT_EQ(shown(b->acquire()), "false");
    core::test_support::LogCapture log("kelm_loom::ha::nats_lease");
    a->release();
    EXPECT_EQ(b->holder(), std::nullopt);
    EXPECT_EQ(shown(b->acquire()), "true");
    // A second release has nothing to give up.
    a->release();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(shown(a->renew()), "false");
    EXPECT_EQ(stored(), "node-b@t2");
}

// Only a key written meanwhile makes a refused create a plain "false": a
// stream that takes no more writes is an error the operator has to see.
TEST_F(NatsLeasePeer, CreateRefusedForAnotherReasonIsAnError) {
    auto a = lease("node-a@t1", 30s);
    auto b = lease("node-b@t2", 30s);
    ASSERT_EQ(shown(a->acquire()), "true");
    // Opened and checked before the seal, which drops the bucket's max_age.
    ASSERT_EQ(shown(b->acquire()), "false");
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&info, probe().js(), ("KV_" + bucket_).c_str(), nullptr, nullptr), NATS_OK);
    info->Config->Sealed = true;
    jsStreamInfo* updated = nullptr;
    EXPECT_EQ(js_UpdateStream(&updated, probe().js(), info->Config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    if (updated) jsStreamInfo_Destroy(updated);
    EXPECT_TRUE(shown(b->acquire()).starts_with("error: NATS KV create: ")) << shown(b->acquire());
    EXPECT_EQ(b->holder(), "node-a");
}

// A renewal the server stored but whose acknowledgement never came leaves
// the key one revision ahead of what the holder knows: the key still holds
// this process's value, so the next renewal keeps the lease. A value that
// another process wrote meanwhile does not.
TEST_F(NatsLeasePeer, RenewAfterAnUnacknowledgedWriteOfItsOwnKeepsTheLease) {
    const struct {
        const char* written;
        const char* renewed;
        const char* stored;
    } cases[] = {
        {"node-a@t1", "true", "node-a@t1"},
        {"node-b@t2", "false", "node-b@t2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        bucket_ = "lease_" + std::to_string(++bucket_counter_);
        auto a = lease("node-a@t1", 30s);
        ASSERT_EQ(shown(a->acquire()), "true");
        put(c.written);
        EXPECT_EQ(shown(a->renew()), c.renewed);
        EXPECT_EQ(shown(a->renew()), c.renewed);
        EXPECT_EQ(stored(), c.stored);
    }
}

TEST_F(NatsLeasePeer, ExpiredHolderLosesItsRevision) {
    auto a = lease("node-a@t1");
    auto b = lease("node-b@t2");
    ASSERT_EQ(shown(a->acquire()), "true");
    ASSERT_TRUE(wait_until([&] { return shown(b->acquire()) == "true"; }, 20s));
    EXPECT_EQ(shown(a->renew()), "false");
    EXPECT_EQ(shown(a->renew()), "false");
    EXPECT_EQ(a->holder(), "node-b");
}

TEST_F(NatsLeasePeer, BucketWhoseMaxAgeDiffersFromTheTtlRefusesEveryCall) {
    auto thirty = lease("node-b@t2", 30s);
    ASSERT_EQ(shown(thirty->acquire()), "true");
    auto fifteen = lease("node-a@t1", 15s);
    const std::string expected = "NATS KV bucket '" + bucket_ +
                                 "' has max_age 30s but ha.lease_ttl_secs is 15s: the bucket's max_age must equal "
                                 "the TTL on both nodes (delete the bucket to recreate it)";
    for (int i = 0; i < 2; ++i) {
        auto got = fifteen->acquire();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, expected);
    }
    EXPECT_EQ(fifteen->holder(), std::nullopt);
}

TEST_F(NatsLeasePeer, HolderIsTheValueCutAtTheFirstAt) {
    auto a = lease("node-a@t1");
    ASSERT_EQ(shown(a->acquire()), "true");  // makes the bucket
    struct Case {
        const char* value;
        const char* holder;
    };
    for (const auto& c : {Case{"plain", "plain"}, Case{"node-x@token", "node-x"}, Case{"a@b@c", "a"},
                          Case{"@lead", ""}}) {
        put(c.value);
        EXPECT_EQ(a->holder(), c.holder) << c.value;
    }
}

TEST_F(NatsLeasePeer, ReleaseAfterATakeoverLeavesTheNewValueAndWarns) {
    auto a = lease("node-a@t1", 30s);
    ASSERT_EQ(shown(a->acquire()), "true");
    put("node-b@t2");
    core::test_support::LogCapture log("kelm_loom::ha::nats_lease");
    a->release();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("warning: ha: could not release the NATS lease: ")) << log.lines()[0];
    EXPECT_EQ(stored(), "node-b@t2");
}

// A server back before its accounts refuses the credentials; after the same
// refusal twice in a row the client library closes the connection for good.
// The lease makes a new one and holds on once the server takes it again.
TEST_F(NatsLeasePeer, AConnectionTheClientGaveUpOnIsMadeAfresh) {
    const std::vector<std::string> right = {"--user", "u", "--pass", "p"};
    NatsServer server(right);
    ASSERT_TRUE(server.up());
    std::string url = server.url();
    url.insert(std::string("nats://").size(), "u:p@");
    const NatsLinkMaker relink = maker(url);
    auto first = relink();
    ASSERT_TRUE(first) << first.error().message;
    // Kept, to see when the library has given the lease's connection up.
    const std::shared_ptr<bus::NatsClient> client = (*first)->client;
    NatsKvLease a(std::move(*first), relink, NatsLeaseSettings{bucket_, "leader", "node-a@t1", 60s});
    ASSERT_EQ(shown(a.acquire()), "true");

    server.halt();
    server.resume({"--user", "u", "--pass", "other"});
    ASSERT_TRUE(wait_until([&] { return client->closed(); }, 30s));
    server.halt();
    server.resume(right);
    EXPECT_TRUE(wait_until([&] { return shown(a.renew()) == "true"; }, 30s));
    EXPECT_EQ(a.holder(), "node-a");
}

}  // namespace
}  // namespace kelm::ha
