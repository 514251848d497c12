// The lease as one key of a NATS JetStream key-value bucket: acquiring is
// an atomic create, renewing an update the server accepts only at the
// revision this process last wrote, and the bucket's max_age equals the
// lease TTL, so a key nobody renews disappears by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nats/nats.h>

#include "bus/nats/nats_connection.hpp"
#include "core/error.hpp"
#include "ha/lease_store.hpp"

namespace kelm::ha {

struct NatsLeaseSettings {
    std::string bucket;
    std::string key;
    // node id + "@" + a token made once per process, so a restarted process
    // does not take its predecessor's key for its own.
    std::string value;
    std::chrono::seconds ttl{15};
};

// The connection a lease talks over, with its JetStream context.
struct NatsLeaseLink {
    std::shared_ptr<bus::NatsClient> client;
    jsCtx* js = nullptr;
    NatsLeaseLink() = default;
    NatsLeaseLink(const NatsLeaseLink&) = delete;
    NatsLeaseLink& operator=(const NatsLeaseLink&) = delete;
    ~NatsLeaseLink() {
        if (js) jsCtx_Destroy(js);
    }
};

// Connects and waits at most `wait` for the server: the lease needs it now,
// while the client would otherwise connect in the background.
Result<std::shared_ptr<NatsLeaseLink>> connect_nats_lease_link(const bus::NatsConnectOptions& options,
                                                               std::chrono::milliseconds wait);

// Makes a new link; called when the client library has given the one in
// use up for good, which it never connects again.
using NatsLinkMaker = std::function<Result<std::shared_ptr<NatsLeaseLink>>()>;

// The blocking side: nats.c calls, one at a time under the object's lock
// (a call the lease loop gave up on may still be running when the next
// one starts).
class NatsKvLease {
public:
    NatsKvLease(std::shared_ptr<NatsLeaseLink> link, NatsLinkMaker relink, NatsLeaseSettings settings);
    ~NatsKvLease();
    NatsKvLease(const NatsKvLease&) = delete;
    NatsKvLease& operator=(const NatsKvLease&) = delete;

    Result<bool> acquire();
    Result<bool> renew();
    void release();
    std::optional<std::string> holder();

private:
    Result<kvStore*> open_bucket();
    // The new revision; none when the key was not at `expected`.
    Result<std::optional<std::uint64_t>> put_at(std::uint64_t expected, bool delete_marker);

    std::mutex mu_;
    std::shared_ptr<NatsLeaseLink> link_;
    const NatsLinkMaker relink_;
    const NatsLeaseSettings settings_;
    // Opened on the link's JetStream context, so destroyed before it.
    kvStore* store_ = nullptr;
    std::optional<std::uint64_t> revision_;
};

// The lease loop's face of it: each call on a thread of its own.
std::unique_ptr<LeaseStore> nats_lease_store(std::shared_ptr<NatsKvLease> lease);

}  // namespace kelm::ha
